"""gRPC side of korvantis: simulator server, client and interceptors."""
