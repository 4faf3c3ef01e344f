/*
 * Host side of the conversion modules: finds a module for a pair of encoding
 * names, checks it, and drives conversions through it.
 *
 * A module is the file "FROM%TO.so" in a module directory.  Directories are
 * searched in this order:
 *   1. each directory of the environment variable ICV_MODULE_PATH
 *      (separated by ':'), in order; ignored in set-id programs;
 *   2. the module directory configured when the loader was built;
 *   3. the module directory beside the loader library itself (nothing when
 *      the library's own file cannot be resolved);
 *   4. the module directories beside the running executable
 *      (<exe dir>/../<module install dir>, <exe dir>/../lib/iconv and
 *      <exe dir>/../../lib/iconv: a build tree or a moved prefix), only
 *      where the directory and the module are owned by root or by the
 *      user running the process and writable by no one else.
 * The first directory that holds a module for the pair wins.  Only regular
 * files are loaded, and the file checked is the file loaded.  A directory
 * that cannot be read is an error (errno of opendir/readdir, a message that
 * names it).
 *
 * Encoding names are matched case-insensitively, through a small alias
 * table ("BIG5-HKSCS:2008", "BIG5HKSCS2008", "BIG5-HKSCS2008", "BIG5-HKSCS"
 * and "BIG5HKSCS" name one encoding; "UCS2BE" and "UCS-2BE" another).  A
 * name may hold only letters, digits and ". : _ -", never "..", and at most
 * 64 characters: names are outside input that becomes part of a file path.
 *
 * Errors: every function that fails sets errno and a message for the
 * calling thread (icv_host_last_error) that names the module file and what
 * failed.  errno values:
 *   EINVAL   a null argument, or an encoding name that is not acceptable
 *            (other characters, or longer than 64)
 *   ENOENT   no module for the pair in any module directory
 *   ENOEXEC  the module file cannot be loaded (also: it is cut short or its
 *            ELF headers are damaged, checked before it is mapped; the
 *            search does not go on to later directories) or lacks a
 *            required entry
 *   ENOTSUP  the module's interface version is unknown to this host, or the
 *            module lacks the optional entry that a call needs
 *   ENOMEM   out of memory
 * Conversion calls keep the iconv(3) contract (E2BIG, EINVAL, EILSEQ).
 *
 * Opens after the first: where a pair of names resolved is remembered,
 * per spelling of the names and per value of ICV_MODULE_PATH, and a loaded
 * module stays loaded while the process runs, so opening a converter
 * again neither searches nor loads.  A pair that was not found is not
 * remembered (a module installed later is found by the next open).  At
 * most once a second a remembered module's path is checked (stat: device,
 * inode, size, modification time); when it no longer leads to the loaded
 * file, the search and the checks of a first load run again, and the old
 * copy is unloaded when its last converter closes.  A module installed
 * later in a directory that comes earlier in the search does not displace
 * a remembered one.
 *
 * Descriptors: a module's file descriptor is closed as soon as the module
 * is mapped, and every load has a name of its own, so a host may close
 * any descriptor (closefrom) at any time.  Replace a module file by
 * renaming a new file over it (or removing it first), never by rewriting
 * it in place: a loaded copy maps the file.
 *
 * Threads: opening and closing are safe from any number of threads; all
 * converters of one module share one loaded copy of it.  A converter is
 * used by one thread at a time.
 *
 * Plain C (C99 and later) and C++.
 */
#ifndef ICV_HOST_H
#define ICV_HOST_H

#include <stddef.h>

#include <icv/icv_module.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ICV_HOST_API __attribute__((visibility("default")))
#else
#define ICV_HOST_API
#endif

/* Interface versions of modules that this host knows how to drive. */
#define ICV_HOST_MODULE_VERSION 1

typedef struct icv_converter icv_converter;

/* Opens a converter from `fromcode` to `tocode` (to-code first, as
 * iconv_open does) with the behaviour flags `flags` (CV_ bits).  Returns
 * null with errno and a message on failure. */
ICV_HOST_API icv_converter *icv_host_open(const char *tocode, const char *fromcode, int flags);

/* Closes a converter; a null converter is ignored.  Returns 0. */
ICV_HOST_API int icv_host_close(icv_converter *cv);

/* Streaming conversion with the iconv(3) contract: converts from *in
 * (*inleft bytes) into *out (*outleft bytes), moving the four arguments past
 * what was consumed and written.  Returns the count of non-identical
 * conversions, or (size_t)-1 with errno E2BIG (output full), EILSEQ (illegal
 * input at *in) or EINVAL (incomplete character at the end of the input). */
ICV_HOST_API size_t icv_host_convert(icv_converter *cv, const char **in, size_t *inleft, char **out,
                                     size_t *outleft);

/* Returns the converter to its initial state.  With an output buffer
 * (out and *out non-null) it first writes what the converter still holds:
 * the flush that ends a stream.  0, or (size_t)-1 with E2BIG. */
ICV_HOST_API size_t icv_host_reset(icv_converter *cv, char **out, size_t *outleft);

/* A control request (CTL_ codes) with an int argument.  0 or -1 with errno
 * (ENOTSUP for an unknown request or a module without control requests). */
ICV_HOST_API int icv_host_ctl(icv_converter *cv, int request, int *arg);

/* Converts one whole string without a converter of the caller's: *inlen and
 * *outlen are the sizes on entry and what is left on return.  Only
 * CV_SKIP_NUL and CV_SUBST_INVALID of `flags` take effect.  Returns the
 * count of non-identical conversions or (size_t)-1 with errno. */
ICV_HOST_API size_t icv_host_convert_string(const char *tocode, const char *fromcode, const char *in,
                                            size_t *inlen, char *out, size_t *outlen, int flags);

/* File of the module that a converter uses. */
ICV_HOST_API const char *icv_host_module_path(const icv_converter *cv);

/* Message of the calling thread's last failure ("" when none). */
ICV_HOST_API const char *icv_host_last_error(void);

/* One available conversion, as icv_host_list reports it.  The strings live
 * only during the callback. */
typedef struct icv_pair {
    const char *fromcode;  /* as in the file name */
    const char *tocode;
    const char *path;      /* the module file */
    int shadowed;          /* 1 when an earlier directory has the same pair */
} icv_pair;

/* Calls `fn` for every module file found in the module directories, in
 * search order.  A non-zero result of `fn` stops the walk and is returned;
 * otherwise 0. */
ICV_HOST_API int icv_host_list(int (*fn)(const icv_pair *pair, void *ctx), void *ctx);

/* The module directories in search order, one per call: index 0, 1, ...;
 * null past the last.  The string stays valid until the next call from the
 * same thread. */
ICV_HOST_API const char *icv_host_module_dir(size_t index);

/* The name an encoding name stands for after the alias table ("ucs2be" ->
 * "UCS-2BE"), written into buf (size bytes).  0, or -1 with EINVAL for an
 * unacceptable name and ERANGE when buf is too small. */
ICV_HOST_API int icv_host_canonical_name(const char *name, char *buf, size_t size);

/* Number of modules loaded right now (each counted once however many
 * converters share it; modules stay loaded after their last converter
 * closes). */
ICV_HOST_API size_t icv_host_loaded_modules(void);

#ifdef __cplusplus
}
#endif

#endif /* ICV_HOST_H */
