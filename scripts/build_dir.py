"""The directory the wheel of the project in the current directory is built in.

    python scripts/build_dir.py        prints it, relative to the project (build/cp312-abi3-linux_x86_64)

scripts/setup.sh keeps that directory between builds and empties it when other tools or another
interpreter filled it. The path is pyproject.toml's `build-dir` (SKBUILD_BUILD_DIR overrides it,
as it does for the build backend), its placeholders filled as scikit-build-core fills them for a
wheel built by this interpreter; the wheel tag follows `wheel.py-api`. Read from the settings, the
guard follows a change of either; a path written into the script would go on naming a directory
the build no longer uses, and nothing would be emptied again.
"""

import os
import re
import sys
import sysconfig
import tomllib


def wheel_tag(py_api: str) -> str:
    """The tag of the wheel this interpreter builds under `wheel.py-api`: the stable ABI when it is
    at least that version (cp312 -> cp312-abi3), Python tags alone (py3 -> py3-none), or else its
    own tags. The platform is the interpreter's, as packaging names it (the backend leaves manylinux
    to auditwheel)."""
    if sys.implementation.name != "cpython":
        sys.exit(f"vorn_core: builds need CPython; this is {sys.implementation.name}")
    own = f"cp{sys.version_info.major}{sys.version_info.minor}"
    pyver, abi = own, own + ("d" if sysconfig.get_config_var("Py_DEBUG") else "")
    if re.fullmatch(r"cp3\d+", py_api):
        if int(py_api[3:]) <= sys.version_info.minor:
            pyver, abi = py_api, "abi3"
    elif re.fullmatch(r"py\d+(\.py\d+)*", py_api):
        pyver, abi = py_api, "none"
    elif py_api:
        sys.exit(f"vorn_core: pyproject.toml's wheel.py-api {py_api!r} is none this script reads")
    return f"{pyver}-{abi}-{re.sub(r'[-.]', '_', sysconfig.get_platform())}"


def main() -> None:
    with open("pyproject.toml", "rb") as file:
        pyproject = tomllib.load(file)
    settings = pyproject.get("tool", {}).get("scikit-build", {})
    template = os.environ.get("SKBUILD_BUILD_DIR") or settings.get("build-dir")
    if not template:
        # Without one the backend builds in a new temporary directory each time: nothing to keep.
        sys.exit("vorn_core: pyproject.toml sets no [tool.scikit-build] build-dir to build in")
    py_api = os.environ.get("SKBUILD_WHEEL_PY_API") or settings.get("wheel", {}).get("py-api", "")
    build_type = os.environ.get("SKBUILD_CMAKE_BUILD_TYPE") or settings.get("cmake", {}).get("build-type", "Release")
    name = re.sub(r"[-_.]+", "_", pyproject["project"]["name"]).lower()
    values = {
        "wheel_tag": wheel_tag(py_api),
        "cache_tag": sys.implementation.cache_tag,
        "build_type": build_type,
        "state": "wheel",
        "name": name,
    }
    try:
        print(template.format(**values))
    except (KeyError, IndexError, ValueError) as error:
        sys.exit(f"vorn_core: pyproject.toml's build-dir {template!r} uses a placeholder this script "
                 f"does not fill ({error}); it fills {', '.join('{' + key + '}' for key in values)}")


if __name__ == "__main__":
    main()
