"""Codecs and utilities of korvantis."""
