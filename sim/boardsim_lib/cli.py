"""Command line of boardsim: each verb module registers its own sub-commands."""
import argparse
import importlib

from .common import version

# Modules that add verbs; each has register(subparsers) and sets func on its parsers.
VERB_MODULES = ("boardsim_lib.board", "boardsim_lib.boot", "boardsim_lib.status")


def build_parser():
    parser = argparse.ArgumentParser(prog="boardsim", description="fenixboot board simulator")
    parser.add_argument("--version", action="version", version="boardsim (fenixboot) " + version())
    sub = parser.add_subparsers(dest="verb", metavar="VERB")
    for name in VERB_MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            continue
        module.register(sub)
    return parser


def main(argv):
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    # argparse takes a verb's trailing positionals only up to its first option: a verb that collects them in
    # `more` (env's NAME=VALUE entries) gets those after an option too.
    if extra and hasattr(args, "more") and not any(a.startswith("-") for a in extra):
        getattr(args, args.more).extend(extra)
    elif extra:
        parser.error("unrecognized arguments: %s" % " ".join(extra))
    if not getattr(args, "func", None):
        parser.print_help()
        return 2
    return args.func(args)
