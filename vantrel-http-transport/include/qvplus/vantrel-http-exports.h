/* SPDX-License-Identifier: MIT */
/**
 * @file
 * vantrel-http-exports.h - symbol visibility for the transport library.
 *
 * VANTREL_HTTP_BUILDING: compiling the shared library, so the functions are
 * exported. VANTREL_HTTP_STATIC: compiled into another library's object,
 * so the functions stay internal to it. Neither: a consumer of the shared
 * library, so the declarations carry no attribute.
 */
#ifndef VANTREL_HTTP_EXPORTS_H
#define VANTREL_HTTP_EXPORTS_H

#if defined(__GNUC__)
#if defined(VANTREL_HTTP_BUILDING)
#define VANTREL_HTTP_API __attribute__((visibility("default")))
#elif defined(VANTREL_HTTP_STATIC)
#define VANTREL_HTTP_API __attribute__((visibility("hidden")))
#else
#define VANTREL_HTTP_API
#endif
#else
#define VANTREL_HTTP_API
#endif

#endif /* VANTREL_HTTP_EXPORTS_H */
