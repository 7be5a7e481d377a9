"""Method decorators."""
