/* The interface between the program and its codec module, corvane-codecs.so: the AAC-LC
 * and ALAC encoders over libavcodec, kept out of the program so that a start maps none of
 * libavcodec's hundred libraries until a stream needs an encoder.
 *
 * Plain C, so that no C++ type crosses the boundary. The program loads the module with
 * dlopen, looks up CORVANE_CODECS_ENTRY and asks it for the table of the version it was
 * built against; a module that does not offer that version answers NULL. A later version
 * gets a table type of its own; a published table never changes its layout. */
#ifndef CORVANE_CODECS_H
#define CORVANE_CODECS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANE_CODECS_FILE "corvane-codecs.so"
#define CORVANE_CODECS_ENTRY "corvane_codecs_interface"
#define CORVANE_CODECS_VERSION 1u

/* One encoder; used by one thread at a time. */
typedef struct corvane_codec corvane_codec;

/* What went wrong: `cause` always, `context` (what was being done) or "" when the cause
 * says it all. Both NUL-terminated, cut to fit. */
typedef struct corvane_codec_error {
  char context[96];
  char cause[160];
} corvane_codec_error;

enum corvane_codec_kind {
  /* 1024 stereo frames per input; raw AAC-LC access units (no ADTS), 192 kbit/s. */
  CORVANE_CODEC_AAC_LC = 1,
  /* 352 stereo frames per input; one ALAC frame each, Rice parameters 40 10 14. */
  CORVANE_CODEC_ALAC = 2
};

enum corvane_codec_status {
  CORVANE_CODEC_OK = 0,
  CORVANE_CODEC_AGAIN = 1, /* receive: nothing ready until the next input */
  CORVANE_CODEC_FAILED = -1
};

typedef struct corvane_codecs_v1 {
  uint32_t version; /* CORVANE_CODECS_VERSION */
  /* A new encoder of that kind, or NULL with `error` filled. */
  corvane_codec* (*open)(int kind, corvane_codec_error* error);
  /* One input: exactly the kind's frames of interleaved 16-bit samples (L, R, L, ...),
   * 44100 Hz. A failed call leaves the encoder usable. */
  int (*send)(corvane_codec* codec, const int16_t* samples, size_t frames, corvane_codec_error* error);
  /* The next encoded frame: its bytes stay valid until the next call on this encoder. */
  int (*receive)(corvane_codec* codec, const uint8_t** data, size_t* size, corvane_codec_error* error);
  void (*close)(corvane_codec* codec);
} corvane_codecs_v1;

/* The module's one exported function: the table of `version`, or NULL. */
typedef const void* (*corvane_codecs_entry_fn)(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif
