"""Generated Python message modules of the agent's schemas, by schema name.

    import kivpb
    kivpb.kiv_proto.header()              # from kiv_proto.piqi.proto
    kivpb.master_proto.config_input()     # from master_proto.piqi.proto
    kivpb.dict.dict(), kivpb.kiv_dict     # dict.piqi.proto (package kiv_dict)
    kivpb.cri.VersionResponse()           # cri_api.proto (package runtime.v1)

protoc writes "<name>.piqi.proto" as the module "<name>/piqi_pb2.py" and
"cri_api.proto" as "cri_api_pb2.py", under the build's gen/python directory.
That directory is found on sys.path or through KIV_PYPROTO_DIR (both are set
for the end-to-end tests).
"""

import importlib
import os
import sys

# Names that differ from the schema file's base name.
_ALIASES = {
    "cri": "cri_api_pb2",
    "cri_api": "cri_api_pb2",
    "kiv_dict": "dict.piqi_pb2",
}

_MARKER = os.path.join("kiv_proto", "piqi_pb2.py")


def gen_dir():
    """The directory holding the generated modules; it is put on sys.path."""
    for p in sys.path:
        if p and os.path.isfile(os.path.join(p, _MARKER)):
            return p
    env = os.environ.get("KIV_PYPROTO_DIR")
    if env and os.path.isfile(os.path.join(env, _MARKER)):
        sys.path.append(env)
        return env
    raise ImportError("generated Python schema modules not found: build the target "
                      "kivproto_python and set KIV_PYPROTO_DIR to its gen/python directory")


def module(name):
    """The generated module of schema `name` ("kiv_proto", "dict", "cri", ...)."""
    gen_dir()
    return importlib.import_module(_ALIASES.get(name, name + ".piqi_pb2"))


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    try:
        mod = module(name)
    except ModuleNotFoundError as e:
        raise AttributeError("no generated schema module %r (%s)" % (name, e)) from None
    globals()[name] = mod
    return mod
