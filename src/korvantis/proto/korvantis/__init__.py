"""Generated version-1 simulator API (built from main.proto)."""
