"""Command-line tools for Talvek: system check, cache builds, benchmarks, demo."""
