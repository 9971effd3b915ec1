"""Imported by the rows of test_catalogue_exact.py: its import is the effect."""
