// The server half of the RTMP handshake as pure functions over byte blocks:
// C0/S0, C1/S1/S2 (the digest handshake with either digest placement, or the
// simple echo handshake) and C2. The connection (rtmp_handler) reads the
// client's blocks from its input ring and queues what these produce.
//
// Block layout (1536 bytes, big-endian fields): time (4), version (4), then
// two 764-byte parts. A digest part starts with four offset bytes; its 32
// digest bytes sit at 4 + (sum of the offset bytes mod 728) inside the part.
// Schema 0 puts the digest part second (offset 772), schema 1 first (offset 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kHandshakeBlockSize = 1536;
constexpr size_t kHandshakeDigestSize = 32;
constexpr uint8_t kHandshakeVersion = 3;

// The key lengths of the published handshake keys.
constexpr size_t kHandshakeClientKeySize = 30;
constexpr size_t kHandshakeServerKeySize = 68;
constexpr size_t kHandshakeServerKeyTextSize = 36;

const uint8_t* handshake_client_key();  // 30 bytes
const uint8_t* handshake_server_key();  // 68 bytes; the first 36 sign S1

// Offset of the digest part of a block for a schema (0: 772, 1: 8).
size_t handshake_digest_part(int schema);

// Position, inside the whole block, of the 32 digest bytes of the digest
// part at part_offset; copies them to digest when it is given.
size_t handshake_digest_at(const uint8_t* block, size_t part_offset, uint8_t* digest);

// HMAC-SHA256 of data with key into out (32 bytes).
void handshake_hmac(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out);

// HMAC-SHA256 with key over the block without its 32 digest bytes at
// position (the bytes before and after them, joined).
void handshake_block_digest(const uint8_t* block, size_t position, const uint8_t* key, size_t key_length, uint8_t* out);

// True when c1 carries a valid client digest in the schema's digest part;
// its digest is copied to digest.
bool handshake_verify_c1(const uint8_t* c1, int schema, uint8_t* digest);

// Fills a block with time 0, version 0 and 1528 filler bytes.
void handshake_fill_block(uint8_t* block);
// One filler byte: a character of the fixed filler alphabet.
uint8_t handshake_filler();
// True when the byte is one of the characters handshake_filler gives.
bool handshake_is_filler(uint8_t byte);

// Builds the digest-handshake answer to a C1 verified under schema with
// digest c1_digest: S1 signed with the server key text, S2 signed with a key
// derived from the client's digest.
void handshake_build_s1_s2(int schema, const uint8_t* c1_digest, uint8_t* s1, uint8_t* s2);

// The simple-handshake answer: S1 begins 03 00 00 00, version zero, filler;
// S2 is C1 unchanged.
void handshake_build_simple(const uint8_t* c1, uint8_t* s1, uint8_t* s2);

// The whole answer to one C1 (S1 then S2, 3072 bytes). schema gets 0 or 1
// for the digest handshake, -1 for the simple one; complex_failed is set
// when C1 asked for the digest handshake (non-zero version) but matched
// neither schema.
void handshake_answer_c1(const uint8_t* c1, uint8_t* s1_s2, int* schema, bool* complex_failed);
