"""The `talvek` console tool."""

import argparse
import sys


def cmd_check(args: argparse.Namespace) -> int:
    import talvek

    talvek.system_check()
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="talvek", description="Talvek — hybrid LLM MoE runtime tools")
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("check", help="run the host checks (governor, huge pages, memory, CPU features)")
    p.set_defaults(func=cmd_check)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
