#pragma once

// Marks what the engine library exports. A host or command library sees the
// import form; the engine's own sources are built with TEV_BUILDING_ENGINE;
// code linked against the engine's static core (its tests) defines
// TEV_STATIC_CORE and sees plain declarations.
#if defined(TEV_STATIC_CORE)
#define TEV_API
#elif defined(TEV_BUILDING_ENGINE)
#define TEV_API __declspec(dllexport)
#else
#define TEV_API __declspec(dllimport)
#endif

// printf-style checking of format arguments where the compiler offers it.
#if defined(__GNUC__)
#define TEV_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define TEV_PRINTF(format_index, first_arg)
#endif
