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


def platform_tag() -> str:
    """The platform of the wheel tag: the interpreter's, as packaging names it (the backend leaves
    manylinux to auditwheel). _PYTHON_HOST_PLATFORM, which cross builds set, reaches both through
    sysconfig."""
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    if sys.maxsize <= 2**32:  # a 32-bit interpreter on a 64-bit kernel builds a 32-bit wheel
        platform = {"linux_x86_64": "linux_i686", "linux_aarch64": "linux_armv8l"}.get(platform, platform)
    return platform


def interpreter_tags() -> tuple[str, str]:
    """This interpreter's own Python and ABI tags (cp312, cp312; cp313, cp313t when free-threaded)."""
    if sys.implementation.name != "cpython":
        sys.exit(f"vorn_core: builds need CPython; this is {sys.implementation.name}")
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    debug = "d" if sysconfig.get_config_var("Py_DEBUG") else ""
    threading = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    return f"cp{version}", f"cp{version}{threading}{debug}"


def wheel_tag(py_api: str) -> str:
    """The tag of the wheel this interpreter builds under `wheel.py-api`: a stable ABI it can build
    (cp312 -> cp312-abi3), Python tags alone (py3 -> py3-none), or else its own tags."""
    pyver, abi = interpreter_tags()
    tags = py_api.split(".") if py_api else []
    classic = [t for t in tags if re.fullmatch(r"cp3\d+", t)]
    free_threaded = [t for t in tags if re.fullmatch(r"cp3\d+t", t)]
    if tags and len(classic) + len(free_threaded) == len(tags):
        minor = sys.version_info.minor
        if sysconfig.get_config_var("Py_GIL_DISABLED"):
            if free_threaded and int(free_threaded[0][3:-1]) <= minor:
                pyver = free_threaded[0][:-1]
                abi = "abi3.abi3t" if classic else "abi3t"
        elif classic and int(classic[0][3:]) <= minor:
            pyver, abi = classic[0], "abi3"
    elif tags and all(re.fullmatch(r"py\d+", t) for t in tags):
        pyver, abi = py_api, "none"
    elif tags:
        sys.exit(f"vorn_core: pyproject.toml's wheel.py-api {py_api!r} is none the build accepts")
    return f"{pyver}-{abi}-{platform_tag()}"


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
    if isinstance(build_type, list):  # several build types: the directory names the first
        build_type = (build_type or [""])[0]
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
