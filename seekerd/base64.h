// Base64 encoding (standard alphabet, "=" padding, no line breaks), used for the product name
// that the discovery responder sends in its replies.
#pragma once

#include <stddef.h>

// Returns a newly allocated, zero-terminated encoding of len bytes of src (free it with free()),
// or nullptr when memory is short.
char *Base64Encode(const unsigned char *src, size_t len);
