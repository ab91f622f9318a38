#ifndef TEXTNORM_TEXTNORM_H
#define TEXTNORM_TEXTNORM_H

/* The grammar normaliser: written text into its spoken form for "en", "zh", "ja", "fr",
 * "es", "de" and "hi". Callable from any thread. */

#ifdef __cplusplus
extern "C" {
#endif

/* A newly allocated UTF-8 string, released with nemo_free_string; NULL when text or lang is
 * NULL, either is not UTF-8, lang is not one of the seven codes, or the result holds a NUL. */
char* nemo_tn_fst(const char* text, const char* lang);

/* Releases a string of nemo_tn_fst; NULL is ignored. */
void nemo_free_string(char* s);

#ifdef __cplusplus
}
#endif

#endif
