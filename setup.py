"""Builds the package vemo (python/vemo) and its native core vemo._vemo for
pip, with no CMake step: the extension compiles python/vemo_python.cpp and
the library's own sources (src/coding, src/lzp, src/system) as the CMake
build compiles libvemo, and links them into one module.

    pip install .                                   # from the repository's root
    pip install --no-index --no-build-isolation .   # offline, with the system's setuptools

Needs g++ or clang++ with C++20 and the interpreter's headers (python3-dev on
Debian). VEMO_PORTABLE=1 in the environment builds only the plain forms of
the codec, as the CMake option of that name does. setuptools' scratch files
go to build/pip, beside the CMake presets' build folders.
"""

import glob
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SCRATCH = os.path.join("build", "pip")


def version():
    """MAJOR.MINOR.PATCH from the public header, as CMakeLists.txt reads it."""
    with open(os.path.join("include", "vemo", "vemo.h"), encoding="utf-8") as header:
        text = header.read()
    parts = [re.search(rf"^#define VEMO_VERSION_{part} ([0-9]+)$", text, re.M)
             for part in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit("setup.py: include/vemo/vemo.h does not define VEMO_VERSION_MAJOR, _MINOR "
                 "and _PATCH")
    return ".".join(part.group(1) for part in parts)


def library_sources():
    """libvemo's sources: every file of the codec's layers, and this system's
    files of the system layer (memory, threads). Taken by folder, so that a
    file added to the library needs no second list here."""
    system = "windows" if sys.platform == "win32" else "posix"
    sources = (glob.glob("src/coding/**/*.cpp", recursive=True) + glob.glob("src/lzp/*.cpp")
               + glob.glob("src/frame/*.cpp"))
    sources += glob.glob(f"src/system/system_*_{system}.cpp")
    return sorted(path.replace(os.sep, "/") for path in sources)


# As CMake's Release build: optimized, hidden symbols but for the module's
# entry point (and vemo.h's VEMO_API functions, as in the CMake-built
# module, which links the static library). Python's own flags come first,
# and -O3 and -fno-wrapv after them take precedence over its -O2 and
# -fwrapv. The library is compiled without exceptions and RTTI, as its
# CMake target is; the module's own file is not.
COMMON_FLAGS = ["-std=c++20", "-O3", "-fno-wrapv", "-fvisibility=hidden",
                "-fvisibility-inlines-hidden"]
LIBRARY_FLAGS = ["-fno-exceptions", "-fno-rtti"]
MACROS = [("NDEBUG", None)]
if os.environ.get("VEMO_PORTABLE", "") not in ("", "0"):
    MACROS.append(("VEMO_PORTABLE", None))
INCLUDE_DIRS = ["include", "src"]


class BuildWithLibrary(build_ext):
    """Compiles the library's sources side by side, with the library's
    flags, then builds the extension over their objects."""

    def build_extension(self, ext):
        def compile_one(source):
            return self.compiler.compile([source], output_dir=self.build_temp, macros=MACROS,
                                         include_dirs=INCLUDE_DIRS, debug=self.debug,
                                         extra_postargs=COMMON_FLAGS + LIBRARY_FLAGS)

        sources = library_sources()
        workers = self.parallel if isinstance(self.parallel, int) else os.cpu_count() or 1
        with ThreadPoolExecutor(max_workers=max(1, min(workers, len(sources)))) as pool:
            objects = [obj for objs in pool.map(compile_one, sources) for obj in objs]
        ext.extra_objects = objects + list(ext.extra_objects or [])
        super().build_extension(ext)


os.makedirs(SCRATCH, exist_ok=True)
setup(
    version=version(),
    packages=["vemo"],
    package_dir={"": "python"},
    package_data={"vemo": ["py.typed", "*.pyi"]},
    ext_modules=[
        Extension(
            "vemo._vemo",
            sources=["python/vemo_python.cpp"],
            include_dirs=INCLUDE_DIRS,
            define_macros=MACROS,
            extra_compile_args=COMMON_FLAGS,
            depends=glob.glob("include/vemo/*.h") + glob.glob("src/**/*.h", recursive=True)
            + library_sources(),
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
    options={"build": {"build_base": SCRATCH}, "egg_info": {"egg_base": SCRATCH}},
    zip_safe=False,
)
