/*
 * statichex: the static data of one device as Intel HEX.
 *
 * (The full contract is documented here as the library grows.)
 */
#ifndef STATICHEX_H
#define STATICHEX_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(STATICHEX_BUILDING)
#    define STATICHEX_API __declspec(dllexport)
#  else
#    define STATICHEX_API __declspec(dllimport)
#  endif
#else
#  define STATICHEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

STATICHEX_API int32_t GenStaticHexStr(char* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
