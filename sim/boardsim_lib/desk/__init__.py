"""The desk machine (see machine.py)."""
