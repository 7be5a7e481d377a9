"""Simulator client."""
