#pragma once
// Symbols of libcorvalent.so are hidden unless marked with CORVALENT_API.
#if defined(__GNUC__)
#define CORVALENT_API __attribute__((visibility("default")))
#else
#define CORVALENT_API
#endif

#define CORVALENT_EXTERN_C extern "C" CORVALENT_API
