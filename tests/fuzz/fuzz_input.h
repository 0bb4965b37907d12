// Taking a fuzz input apart into choices and texts, and failing a checked property.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The part of a fuzz input not yet taken.
struct FuzzInput {
  const uint8_t* data;
  size_t size;
};

// Takes one byte off the front; 0 once the input is used up.
inline uint8_t TakeByte(FuzzInput* in) {
  if (in->size == 0) return 0;
  uint8_t byte = in->data[0];
  ++in->data;
  --in->size;
  return byte;
}

// Takes the bytes up to the next NUL (or the end) off the front, the NUL too, as a
// terminated copy in a block of exactly length + 1 bytes, so that reading past the
// terminator is caught. The caller frees it.
inline char* TakeText(FuzzInput* in) {
  const void* nul = memchr(in->data, '\0', in->size);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - in->data)
                                 : in->size;
  char* text = static_cast<char*>(malloc(length + 1));
  if (length > 0) memcpy(text, in->data, length);
  text[length] = '\0';
  size_t taken = nul != nullptr ? length + 1 : length;
  in->data += taken;
  in->size -= taken;
  return text;
}

// Reports a broken property and stops the run, so that libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)
