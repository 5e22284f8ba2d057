#pragma once

// The toolchain a module was built with, as one text: processor, C++ ABI,
// standard library and its string ABI, exception model and thread model.
// Host, engine and command libraries hand each other the standard library's
// strings, vectors and maps and call each other's virtual functions; that
// works only when all of them agree on every part of this text. It names no
// compiler version: releases that keep the ABI agree (a module from a newer
// one may need the newer runtime DLLs beside it).
//
// The engine compares the tag a command library exports
// (TEV_LIBRARY_TOOLCHAIN_TAG() in tev/library.h) with its own before it
// hands the library any object, and a host may compare
// TEVEngineToolchainTag() (tev/engine.h) with TEV_TOOLCHAIN_TAG.
//
// What the tag cannot see: a module linked with its own static copy of the
// standard library (-static-libstdc++) has the right tag and still its own
// heap. Every module must use the shared runtime DLLs.

#include <cstddef>  // defines the standard library's configuration macros

#define TEV_TOOLCHAIN_STRING_(x) #x
#define TEV_TOOLCHAIN_STRING(x) TEV_TOOLCHAIN_STRING_(x)

#if defined(__x86_64__) || defined(_M_X64)
#define TEV_TOOLCHAIN_ARCH "x86_64"
#elif defined(__i386__) || defined(_M_IX86)
#define TEV_TOOLCHAIN_ARCH "i686"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define TEV_TOOLCHAIN_ARCH "aarch64"
#else
#define TEV_TOOLCHAIN_ARCH "unknown-arch"
#endif

#if defined(_MSC_VER) && !defined(__MINGW32__)
#define TEV_TOOLCHAIN_CXXABI "msvc"
#else
#define TEV_TOOLCHAIN_CXXABI "itanium"
#endif

#if defined(__GLIBCXX__)
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define TEV_TOOLCHAIN_STDLIB "libstdc++6-cxx11"
#else
#define TEV_TOOLCHAIN_STDLIB "libstdc++6-cow"
#endif
#elif defined(_LIBCPP_VERSION)
#define TEV_TOOLCHAIN_STDLIB "libc++" TEV_TOOLCHAIN_STRING(_LIBCPP_ABI_VERSION)
#elif defined(_MSVC_STL_VERSION)
#define TEV_TOOLCHAIN_STDLIB "msvcstl"
#else
#define TEV_TOOLCHAIN_STDLIB "unknown-stdlib"
#endif

#if defined(_MSC_VER) && !defined(__MINGW32__)
#define TEV_TOOLCHAIN_EH "msvc"
#elif defined(__SEH__)
#define TEV_TOOLCHAIN_EH "seh"
#elif defined(__USING_SJLJ_EXCEPTIONS__)
#define TEV_TOOLCHAIN_EH "sjlj"
#else
#define TEV_TOOLCHAIN_EH "dw2"
#endif

// libstdc++ of MinGW-w64 comes in a posix-thread and a win32-thread variant,
// with different runtime DLLs; only the posix one has threads in <mutex>.
#if defined(__GLIBCXX__) && defined(_GLIBCXX_HAS_GTHREADS)
#define TEV_TOOLCHAIN_THREADS "posix"
#elif defined(__GLIBCXX__)
#define TEV_TOOLCHAIN_THREADS "win32"
#else
#define TEV_TOOLCHAIN_THREADS "native"
#endif

// TEV_TOOLCHAIN_TAG_OVERRIDE replaces the tag; the engine's tests build a
// library with a wrong tag that way.
#if defined(TEV_TOOLCHAIN_TAG_OVERRIDE)
#define TEV_TOOLCHAIN_TAG TEV_TOOLCHAIN_TAG_OVERRIDE
#else
#define TEV_TOOLCHAIN_TAG                                                                                      \
    TEV_TOOLCHAIN_ARCH "/" TEV_TOOLCHAIN_CXXABI "/" TEV_TOOLCHAIN_STDLIB "/" TEV_TOOLCHAIN_EH "/" TEV_TOOLCHAIN_THREADS
#endif
