// "dtls_wrapper": a filter BIO placed in front of each memory BIO of a DTLS
// connection. A bare memory BIO answers the datagram controls with 0, which
// leaves the DTLS code unable to arm or ask about its receive timer; the
// filter keeps that one flag itself and passes everything else through.
#pragma once

#include <openssl/bio.h>

// The method, made once per process; null only when OpenSSL is out of memory.
const BIO_METHOD* BIO_f_dwrap();

// A new filter pushed in front of next (which the chain then owns), or null
// (next is left untouched) when the filter cannot be made.
BIO* dtls_wrap_bio(BIO* next);
