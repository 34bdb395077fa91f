/* Symbol visibility for libkorvix: everything is hidden by default and the
 * public C API is exported explicitly with KX_API. */
#ifndef KORVIX_EXPORT_H
#define KORVIX_EXPORT_H

#if defined(KORVIX_STATIC_BUILD)
#define KX_API
#elif defined(__GNUC__)
#define KX_API __attribute__((visibility("default")))
#else
#define KX_API
#endif

#ifdef __cplusplus
#define KX_EXTERN_C_BEGIN extern "C" {
#define KX_EXTERN_C_END }
#else
#define KX_EXTERN_C_BEGIN
#define KX_EXTERN_C_END
#endif

#endif
