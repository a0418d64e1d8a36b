// The protected-file library: round trips through the encrypting side and
// the reader, the footer walk on hand-made footers, and the reader's
// contract on bad input, small buffers and seeks.
#include "kdcrypto/kdcrypto.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kdcrypto/kdcrypto_enc.h"
#include "util/testing/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using validator::testing::ReadFile;
using validator::testing::TempDir;

// Repeatable pseudo-random bytes from a linear congruential generator. The same size gives the
// same text, and a shorter text is a prefix of a longer one. The shift takes bits 23 to 30 because
// the low bits of such a generator repeat after short periods. The arithmetic is unsigned, so its
// wrap-around is well defined.
std::string Plaintext(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

struct StateCloser {
  // The close function takes the address of the pointer and sets it to null. Here that is the
  // parameter's own copy, so the unique_ptr is not affected.
  void operator()(kdcrypto_state* s) const { kdcrypto_file_decrypt_close(&s); }
};
using State = std::unique_ptr<kdcrypto_state, StateCloser>;

// An open attempt: the state (open or not), the result and the error number.
struct Opened {
  // Held even when the open fails, since the error text is read from the state.
  State state;
  int rc = -1;
  int err = 0;
  std::string Error() const { return kdcrypto_file_decrypt_error(state.get()); }
};

// Does not check the result: the tests compare `rc`, `err` and the text themselves, for failures
// as well as successes.
Opened Open(const std::string& path, const char* passphrase) {
  Opened o{State(kdcrypto_file_decrypt_init())};
  o.rc = kdcrypto_file_decrypt_open(passphrase, path.c_str(), o.state.get(), &o.err);
  return o;
}

// Reads to the end with a buffer of `buffer` bytes; `calls` gets the size of
// every read.
struct Drained {
  int rc = 0;
  std::string plain;
  std::vector<uint64_t> calls;
};

// The read of 0 bytes that marks the end is recorded in `calls`, a failing read is not. After a
// failure `plain` still holds what was delivered before it. `buffer` must be at least 128, as the
// reader refuses less.
Drained Drain(kdcrypto_state* st, size_t buffer) {
  Drained d;
  std::vector<uint8_t> buf(buffer);
  for (;;) {
    uint64_t n = 0;
    d.rc = kdcrypto_file_decrypt_some(st, buf.data(), buf.size(), &n);
    if (d.rc != KDCRYPTO_OK) return d;
    d.calls.push_back(n);
    if (n == 0) return d;
    d.plain.append(reinterpret_cast<char*>(buf.data()), n);
  }
}

// Writes `plain` to a file named `name`.plain, protects it as `name` and returns the protected
// file's path. With `side` the footer goes into a separate file next to it.
std::string Protect(const TempDir& dir, const std::string& name, const std::string& plain,
                    std::vector<const char*> passphrases, kdcrypto_hash_type hash = KDCRYPTO_HASH_SHA256,
                    bool side = false) {
  std::string src = dir.Write(name + ".plain", plain);
  std::string dst = dir / name;
  kdcrypto_protect_options options{passphrases.data(), passphrases.size(), hash, side ? 1 : 0};
  char errbuf[KDCRYPTO_ERRBUF_SIZE] = "";
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The path is therefore
  // returned after a failure too, and the caller's open then fails as well.
  EXPECT_EQ(kdcrypto_protect_file(src.c_str(), dst.c_str(), &options, errbuf), KDCRYPTO_OK) << errbuf;
  return dst;
}

// ---------- round trips ----------

struct RoundTripCase {
  size_t size;
  kdcrypto_hash_type hash;
  bool side;
  size_t buffer;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The file is opened anew for each passphrase. The first is locked into the main record and the
// other two into key records, so both kinds of record have to yield the same key.
TEST_P(RoundTrip, EveryPassphraseReadsThePlaintext) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  std::string plain = Plaintext(c.size);
  std::string path = Protect(dir, "f", plain, {"first", "second", "third"}, c.hash, c.side);
  for (const char* pass : {"first", "second", "third"}) {
    Opened o = Open(path, pass);
    ASSERT_EQ(o.rc, KDCRYPTO_OK) << pass << ": " << o.Error();
    // Starts at 1 so that the case of size 0 fails if the call stores nothing.
    uint64_t size = 1;
    kdcrypto_buf_decrypt_true_size(o.state.get(), &size);
    EXPECT_EQ(size, c.size);
    Drained d = Drain(o.state.get(), c.buffer);
    ASSERT_EQ(d.rc, KDCRYPTO_OK) << o.Error();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200000 raw bytes.
    EXPECT_TRUE(d.plain == plain) << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(SizesFootersBuffers, RoundTrip,
                         ::testing::Values(RoundTripCase{0, KDCRYPTO_HASH_SHA256, false, 1 << 20},
                                           RoundTripCase{100, KDCRYPTO_HASH_SHA256, false, 128},
                                           RoundTripCase{100, KDCRYPTO_HASH_MD5, true, 1 << 20},
                                           RoundTripCase{65536 + 10, KDCRYPTO_HASH_SHA256, false, 1 << 20},
                                           RoundTripCase{65536 + 10, KDCRYPTO_HASH_MD5, false, 1000},
                                           RoundTripCase{200000, KDCRYPTO_HASH_SHA256, true, 1000},
                                           RoundTripCase{200000, KDCRYPTO_HASH_MD5, false, 65536},
                                           RoundTripCase{200000, KDCRYPTO_HASH_SHA256, false, 4096 + 16}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so all four fields go into the name, for example
                           // size100_md5_sidefile_buffer1048576.
                           const RoundTripCase& c = info.param;
                           return "size" + std::to_string(c.size) +
                                  (c.hash == KDCRYPTO_HASH_MD5 ? "_md5" : "_sha256") +
                                  (c.side ? "_sidefile" : "_infile") + "_buffer" + std::to_string(c.buffer);
                         });

// Pins the size of each read: a call never crosses from one 65536-byte piece into the next,
// however large the buffer is.
TEST(Reader, HandsOutOnePieceAtMostPerCall) {
  TempDir dir;
  std::string small = Protect(dir, "small", Plaintext(100), {"pw"});
  std::string pieces = Protect(dir, "pieces", Plaintext(65536 + 10), {"pw"});
  std::string large = Protect(dir, "large", Plaintext(200000), {"pw"});

  // The temporary Opened lives to the end of the full expression, so the state is still open while
  // Drain() runs.
  EXPECT_THAT(Drain(Open(small, "pw").state.get(), 128).calls, ElementsAre(100, 0));
  EXPECT_THAT(Drain(Open(pieces, "pw").state.get(), 1 << 20).calls, ElementsAre(65536, 10, 0));

  // A 1000-byte buffer gets 1000 bytes a call until the piece is used up.
  std::vector<uint64_t> expected;
  // 200000 = 3 * 65536 + 3392, so the last piece is short.
  for (uint64_t piece : {65536, 65536, 65536, 3392}) {
    // A full piece takes 65 calls of 1000 bytes and one of 536; the last piece takes three of 1000
    // and one of 392.
    for (uint64_t left = piece; left > 0; left -= std::min<uint64_t>(left, 1000))
      expected.push_back(std::min<uint64_t>(left, 1000));
  }
  expected.push_back(0);
  Drained d = Drain(Open(large, "pw").state.get(), 1000);
  EXPECT_THAT(d.calls, ElementsAreArray(expected));
  // Call 65, counted from 0, ends the first piece: 65536 - 65 * 1000 = 536. The literal checks the
  // loop above as much as the reader.
  EXPECT_EQ(d.calls[65], 536u);
}

// An empty plaintext still opens, and a read after the end returns 0 bytes with success each time.
TEST(Reader, EndOfPlaintextKeepsReturningNothing) {
  TempDir dir;
  Opened o = Open(Protect(dir, "f", "", {"pw"}), "pw");
  ASSERT_EQ(o.rc, KDCRYPTO_OK);
  EXPECT_THAT(Drain(o.state.get(), 128).calls, ElementsAre(0));
  EXPECT_THAT(Drain(o.state.get(), 128).calls, ElementsAre(0));
}

// ---------- the cipher ----------

// The block cipher as defined, one AES call per sub-block, to hold the fast
// path (one cipher call per piece) to.
std::vector<uint8_t> ReferenceDecrypt(const uint8_t key[16], const uint8_t nonce[16], uint64_t block,
                                      const std::vector<uint8_t>& c) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Decryption also runs AES in the encrypting direction: the cipher only produces bytes to XOR
  // with the data, and both sides need the same ones.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> p(c.size());
  for (size_t off = 0; off < c.size(); off += 128, ++block) {
    // Register and mask restart for each 128-byte block, so a block decrypts without its
    // neighbours.
    uint8_t r[16], m[16] = {}, e[16];
    kdcrypto_block_register(nonce, block, r);
    // The bound allows a short last block, but c.size() must be a multiple of 16 because whole
    // sub-blocks are handled.
    for (size_t j = off; j < std::min(off + 128, c.size()); j += 16) {
      int n = 0;
      EVP_EncryptUpdate(ctx, e, &n, r, 16);
      for (int b = 0; b < 16; ++b) {
        p[j + b] = c[j + b] ^ m[b] ^ e[b];
        // Must match the update in kdcrypto_encrypt_run() and come after the XOR above, which uses
        // the old mask.
        m[b] = static_cast<uint8_t>((m[b] ^ e[b]) + KDCRYPTO_MASK_STEP);
      }
      // The ciphertext, not the plaintext, feeds the next cipher call. A decrypter has all of
      // these inputs up front, which is why it can do a whole piece in one call while the
      // encrypter goes column by column.
      std::memcpy(r, &c[j], 16);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return p;
}

// Compares the fast decryption with the reference, then runs it in place, then encrypts the result
// back. One encrypting context serves both directions.
TEST(Cipher, PieceDecryptionMatchesTheBlockByBlockDefinition) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t nonce[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 9, 8, 7, 6, 5, 4, 3, 2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The lengths cover a lone sub-block, a whole block, short last blocks (144 = 128 + 16, 1008 = 7
  // * 128 + 112) and more than 65536 bytes, which takes the encrypting side into a second group.
  // Block 2^40 needs a number wider than 32 bits.
  struct {
    size_t len;
    uint64_t block;
  } cases[] = {{16, 0},   {128, 0},     {144, 7},
               {1008, 3}, {65536, 512}, {65536 + 128 * 3 + 48, uint64_t{1} << 40}};
  for (const auto& c : cases) {
    std::string text = Plaintext(c.len);
    // The text stands in as ciphertext. Any bytes will do, since decryption has no check that
    // could refuse them.
    std::vector<uint8_t> cipher(text.begin(), text.end()), plain(c.len), work(c.len);
    ASSERT_EQ(kdcrypto_decrypt_run(ctx, nonce, c.block, cipher.data(), plain.data(), c.len, work.data()), 0);
    EXPECT_EQ(plain, ReferenceDecrypt(key, nonce, c.block, cipher)) << c.len << " at block " << c.block;

    // The same in place, and the encrypting side undoes it.
    std::vector<uint8_t> inplace = cipher;
    ASSERT_EQ(kdcrypto_decrypt_run(ctx, nonce, c.block, inplace.data(), inplace.data(), c.len, work.data()),
              0);
    // Has to come before the next step, which overwrites `plain` with ciphertext.
    EXPECT_EQ(inplace, plain);
    ASSERT_EQ(kdcrypto_encrypt_run(ctx, nonce, c.block, plain.data(), plain.data(), c.len), 0);
    EXPECT_EQ(plain, cipher) << c.len << " at block " << c.block;
  }
  EVP_CIPHER_CTX_free(ctx);
}

// ---------- the footer walk ----------

// A footer laid out record by record.
class Footer {
 public:
  // Only the layout matters to the walk, so the values are arbitrary; fields not set here are zero
  // through meta_{}.
  Footer() {
    meta_.true_size = 100;
    for (int i = 0; i < 16; ++i) meta_.salt[i] = static_cast<uint8_t>(i);
    meta_.file_hash_type = KDCRYPTO_HASH_SHA256;
  }
  Footer& Bytes(std::string raw) {
    bytes_ += raw;
    return *this;
  }
  // Appends a main record whose locked key is all 0xAA, which Walk() shows as "aa". The real
  // writer builds the record, and only the length field is then replaced, to allow flagged or
  // wrong lengths.
  Footer& Main(unsigned length_field = KDCRYPTO_META_SIZE, uint32_t magic = kdcrypto_magic_2) {
    uint8_t rec[KDCRYPTO_META_SIZE];
    std::memset(meta_.sess_key_locked, 0xAA, 16);
    kdcrypto_write_meta_record(&meta_, magic, rec);
    // The length sits 6 bytes before the record's end, high byte first: 0x8078 becomes 0x80, 0x78.
    rec[KDCRYPTO_META_SIZE - 6] = static_cast<uint8_t>(length_field >> 8);
    rec[KDCRYPTO_META_SIZE - 5] = static_cast<uint8_t>(length_field);
    return Append(rec, sizeof rec);
  }
  // `fill` marks the record, as Walk() prints the first byte of each key. The default magic
  // differs from that of Main(), so the ordinary cases also show that the two may be mixed in one
  // footer.
  Footer& Key(uint8_t fill, uint32_t magic = kdcrypto_magic_1) {
    uint8_t locked[16], rec[KDCRYPTO_KEY_RECORD_SIZE];
    std::memset(locked, fill, 16);
    kdcrypto_write_key_record(locked, magic, rec);
    return Append(rec, sizeof rec);
  }
  // A record of any type and length, trailer included.
  Footer& Record(uint8_t type, size_t length, unsigned length_field) {
    // `length` is the true size and must be at least 8 for the trailer to fit. `length_field` is
    // what the trailer claims, and the two may differ to build broken footers.
    std::string rec(length, '\x5a');
    size_t t = length - 8;
    rec[t] = static_cast<char>(0x81);
    rec[t + 1] = static_cast<char>(type);
    rec[t + 2] = static_cast<char>(length_field >> 8);
    rec[t + 3] = static_cast<char>(length_field);
    rec.replace(t + 4, 4, "\xb2\x0b\xb2\x0b");
    return Bytes(rec);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Footer& Append(const uint8_t* p, size_t n) {
    bytes_.append(reinterpret_cast<const char*>(p), n);
    return *this;
  }
  tolm_meta_crypto_t meta_{};
  std::string bytes_;
};

// The walk's verdict: the first byte of each candidate key in trial order, or
// "corrupt".
std::string Walk(const std::string& tail) {
  // On success the walk hands over an array of offsets into `tail`, each at the start of a locked
  // key; it belongs to the caller and is freed below.
  tolm_meta_crypto_t meta;
  size_t* candidates = nullptr;
  size_t count = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(tail.data());
  int rc = kdcrypto_walk_footer(p, tail.size(), &meta, &candidates, &count);
  if (rc != KDCRYPTO_OK) return rc == KDCRYPTO_CORRUPT ? "corrupt" : "rc " + std::to_string(rc);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    char hex[4];
    // Two hex digits and the NUL take 3 of the 4 bytes.
    snprintf(hex, sizeof hex, "%02x", p[candidates[i]]);
    out += (i ? " " : "") + std::string(hex);
  }
  free(candidates);
  return out;
}

// The walk runs from the end of the tail towards its start, so it meets key records 3, 2, 1 and
// then the main one. The expected order is the reverse: main record first, then the key records by
// their distance from it. `lead` plays the ciphertext in front of the footer.
TEST(FooterWalk, FindsTheMainRecordAndOrdersTheCandidates) {
  const std::string lead(200, 'x');
  struct {
    const char* name;
    std::string tail;
    std::string expected;
  } cases[] = {
      {"main record alone", Footer().Bytes(lead).Main().bytes(), "aa"},
      {"main record is the whole tail", Footer().Main().bytes(), "aa"},
      {"key records after it, nearest first", Footer().Bytes(lead).Main().Key(1).Key(2).Key(3).bytes(),
       "aa 01 02 03"},
      {"flagged length 0x8078", Footer().Bytes(lead).Main(0x8078).Key(1).bytes(), "aa 01"},
      {"other record types stepped over", Footer().Bytes(lead).Main().Record(0x09, 40, 40).Key(4).bytes(),
       "aa 04"},
      {"type 0x06 record of another length", Footer().Bytes(lead).Main().Record(0x06, 30, 30).bytes(),
       "corrupt"},
      {"plain bytes: no magic at the end", std::string(500, 'p'), "corrupt"},
      {"shorter than a main record", Footer().Main().bytes().substr(1), "corrupt"},
      {"length beyond the start of the tail", Footer().Main().Record(0x09, 40, 4000).bytes(), "corrupt"},
      {"main record of length 124", Footer().Bytes(lead).Main(124).bytes(), "corrupt"},
      {"length 0 would never end the walk", Footer().Bytes(lead).Main().Record(0x09, 40, 0).bytes(),
       "corrupt"},
      {"record shorter than its trailer", Footer().Bytes(lead).Main().Record(0x09, 40, 7).bytes(), "corrupt"},
      {"key record too short for its key", Footer().Bytes(lead).Main().Record(0x07, 20, 20).bytes(),
       "corrupt"},
      {"only key records", Footer().Bytes(lead).Key(1).Key(2).bytes(), "corrupt"},
      {"walk ends on a record that is not the main one", Footer().Bytes(lead).Record(0x09, 150, 150).bytes(),
       "corrupt"},
  };
  // The case name is printed with a mismatch, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(Walk(c.tail), c.expected) << c.name;
}

// Packs as many key records into a tail as KDCRYPTO_TAIL_SIZE allows, so the candidate array has
// to hold the largest count that can occur with ordinary key records.
TEST(FooterWalk, HoldsEveryCandidateOfAFullTail) {
  Footer f;
  f.Bytes(std::string(10, 'x')).Main();
  int keys = 0;
  while (f.bytes().size() + KDCRYPTO_KEY_RECORD_SIZE <= KDCRYPTO_TAIL_SIZE)
    f.Key(static_cast<uint8_t>(++keys));
  std::string walked = Walk(f.bytes());
  ASSERT_NE(walked, "corrupt");
  // Walk() puts a space between candidates. The main record adds one candidate, so the number of
  // spaces equals the number of key records. Only the count is compared, as the fill byte would
  // repeat after 256 records.
  EXPECT_EQ(static_cast<int>(std::count(walked.begin(), walked.end(), ' ')), keys);
}

// ---------- opening ----------

// A protected file whose footer the test lays out: ciphertext of a real
// protected file, then `footer`.
std::string WithFooter(const TempDir& dir, const std::string& name, const std::string& footer) {
  // 100 plaintext bytes are padded to 112 bytes of ciphertext; cutting there drops the real
  // footer.
  std::string real = ReadFile(Protect(dir, name + ".real", Plaintext(100), {"pw"}));
  return dir.Write(name, real.substr(0, 112) + footer);
}

// Each case checks the code, the text and the error number of one failed open.
TEST(Open, ReportsEachFailureWithItsCodeAndText) {
  TempDir dir;
  std::string good = Protect(dir, "good", Plaintext(1000), {"pw", "other"});
  // The 8100-byte record behind the main one pushes it out of the part of the file that the reader
  // searches, although the footer itself is well formed.
  std::string far_main = WithFooter(dir, "far", Footer().Main().Record(0x09, 8100, 8100).bytes());
  struct {
    const char* name;
    std::string path;
    const char* passphrase;
    int rc;
    std::string error;
  } cases[] = {
      {"wrong passphrase", good, "nope", KDCRYPTO_BAD_PASSPHRASE, "Passphrase doesn't match"},
      {"empty passphrase", good, "", KDCRYPTO_BAD_PASSPHRASE, "Passphrase doesn't match"},
      {"missing file", dir / "missing", "pw", KDCRYPTO_SYSTEM, "Cannot open file: No such file or directory"},
      {"plain file", dir.Write("plain.txt", std::string(5000, 'a')), "pw", KDCRYPTO_CORRUPT,
       "Input file is corrupt"},
      {"119 bytes", dir.Write("short", ReadFile(good).substr(ReadFile(good).size() - 119)), "pw",
       KDCRYPTO_CORRUPT, "Input file is corrupt"},
      {"empty file", dir.Write("empty", ""), "pw", KDCRYPTO_CORRUPT, "Input file is corrupt"},
      {"main record beyond the tail", far_main, "pw", KDCRYPTO_CORRUPT, "Input file is corrupt"},
  };
  for (const auto& c : cases) {
    Opened o = Open(c.path, c.passphrase);
    EXPECT_EQ(o.rc, c.rc) << c.name;
    EXPECT_EQ(o.Error(), c.error) << c.name;
    // Only a system error carries an error number; for the other failures it must read 0.
    EXPECT_EQ(o.err, c.rc == KDCRYPTO_SYSTEM ? ENOENT : 0) << c.name;
  }
  // Without a state there is nowhere to keep a text, so only the code is checked. The error-number
  // pointer is null here too.
  EXPECT_EQ(kdcrypto_file_decrypt_open("pw", good.c_str(), nullptr, nullptr), KDCRYPTO_BAD_ARGUMENT);
}

// Follows the fallback from a file's own footer to its side file, and which of two failures is
// reported.
TEST(Open, TriesTheSideFileWhenTheFileHasNoUsableFooter) {
  TempDir dir;
  std::string plain = Plaintext(300);
  std::string side_only = Protect(dir, "side", plain, {"pw"}, KDCRYPTO_HASH_MD5, true);
  std::string side_footer = ReadFile(side_only + KDCRYPTO_SIDE_SUFFIX);

  // The side file's footer serves a file without one.
  Opened o = Open(side_only, "pw");
  ASSERT_EQ(o.rc, KDCRYPTO_OK) << o.Error();
  EXPECT_TRUE(Drain(o.state.get(), 1 << 20).plain == plain);

  // Its failure stands once it opens: a wrong passphrase, or a side file that
  // is corrupt itself.
  EXPECT_EQ(Open(side_only, "wrong").Error(), "Passphrase doesn't match");
  // Without its last byte the footer no longer ends in a whole magic.
  dir.Write("side.kdx-meta", side_footer.substr(0, side_footer.size() - 1));
  EXPECT_EQ(Open(side_only, "pw").rc, KDCRYPTO_CORRUPT);
  // Without its first byte the trailer is intact, but only 119 bytes are left, one short of a main
  // record.
  dir.Write("side.kdx-meta", side_footer.substr(1));
  EXPECT_EQ(Open(side_only, "pw").rc, KDCRYPTO_CORRUPT);

  // A file whose own footer does not take the passphrase uses the side file
  // (here the footer of another file with another key).
  std::string own = Protect(dir, "own", plain, {"pw"});
  // The text holds no footer, so the open reports corruption instead of the bad passphrase. The
  // changed code shows that the side file was consulted.
  dir.Write("own.kdx-meta", "too short for a footer");
  Opened wrong = Open(own, "other");
  EXPECT_EQ(wrong.rc, KDCRYPTO_CORRUPT);  // the side file's failure stands
  std::remove((own + KDCRYPTO_SIDE_SUFFIX).c_str());
  EXPECT_EQ(Open(own, "other").rc, KDCRYPTO_BAD_PASSPHRASE);  // no side file: the first failure
}

// What damage to a protected file is found. The format checks nothing but
// the key hash: a passphrase that unlocks the key, and a footer whose true
// size agrees with the length of the ciphertext before it. Everything else
// decrypts to wrong plaintext without an error.
TEST(Open, DamageIsFoundOnlyWhereTheFooterDisagreesWithTheFile) {
  TempDir dir;
  const std::string plain = Plaintext(1000);  // ciphertext 1008 bytes, then the 120-byte main record
  const std::string file = ReadFile(Protect(dir, "f", plain, {"pw"}));
  const std::string side_file = Protect(dir, "s", plain, {"pw"}, KDCRYPTO_HASH_SHA256, true);
  const std::string side_cipher = ReadFile(side_file);
  ASSERT_EQ(file.size(), 1008u + KDCRYPTO_META_SIZE);
  const size_t meta = 1008;
  // XOR with a nonzero value changes each of the four bytes, whatever it held before.
  auto flip4 = [](std::string s, size_t at) {
    for (size_t i = at; i < at + 4; ++i) s[i] = static_cast<char>(s[i] ^ 0x5a);
    return s;
  };
  // Rewrites the first 8 bytes of the main record, high byte first, and leaves the ciphertext as
  // it is.
  auto true_size = [&](uint64_t size) {
    std::string s = file;
    for (int i = 0; i < 8; ++i) s[meta + i] = static_cast<char>(size >> (56 - 8 * i));
    return s;
  };
  enum Outcome { kCorrupt, kBadPassphrase, kRightPlaintext, kWrongPlaintext };
  // For an in-file footer the true size is rounded up to 16 and compared with the ciphertext's
  // length: 1009 gives 1024 and 992 stays 992, both unlike 1008, while 1003 gives 1008 and passes,
  // but delivers 3 bytes too many. With a side file the ciphertext is unpadded, so 999 bytes are
  // refused although they too would round to 1008. Flipping bytes 1002 to 1005 touches only
  // padding in the last sub-block, which feeds no later one.
  struct {
    const char* name;
    std::string bytes;  // the protected file
    bool side;          // its footer is the side file of side_file
    Outcome outcome;
  } cases[] = {
      // Found: the footer's sizes disagree with the file.
      {"true size grown past the padding", true_size(1009), false, kCorrupt},
      {"true size shrunk", true_size(992), false, kCorrupt},
      {"4 bytes of the true size's high half", flip4(file, meta), false, kCorrupt},
      {"a ciphertext byte lost", file.substr(0, 500) + file.substr(501), false, kCorrupt},
      {"16 ciphertext bytes lost", file.substr(0, 496) + file.substr(512), false, kCorrupt},
      {"16 bytes added before the footer", file.substr(0, meta) + std::string(16, 'x') + file.substr(meta),
       false, kCorrupt},
      {"side-file case: ciphertext cut short", side_cipher.substr(0, 999), true, kCorrupt},
      {"side-file case: ciphertext grown", side_cipher + std::string(17, 'x'), true, kCorrupt},
      // Found: the key no longer unlocks.
      {"4 bytes of the locked key", flip4(file, meta + 24), false, kBadPassphrase},
      {"4 bytes of the key hash", flip4(file, meta + 40), false, kBadPassphrase},
      {"4 bytes of the salt", flip4(file, meta + 56), false, kBadPassphrase},
      // Found: the footer no longer parses.
      {"4 bytes of the trailer", flip4(file, file.size() - 4), false, kCorrupt},
      // Not found: nothing in the footer covers these.
      {"true size within its padding", true_size(1003), false, kWrongPlaintext},
      {"4 bytes of the ciphertext", flip4(file, 300), false, kWrongPlaintext},
      {"4 bytes of the ciphertext's padding", flip4(file, 1002), false, kRightPlaintext},
      {"4 bytes of the nonce", flip4(file, meta + 8), false, kWrongPlaintext},
      {"4 bytes of the plaintext digest (never checked)", flip4(file, meta + 72), false, kRightPlaintext},
      {"side-file case: 4 bytes of the ciphertext", flip4(side_cipher, 300), true, kWrongPlaintext},
  };
  for (const auto& c : cases) {
    // Writing over "s" keeps the side file made for it, so that footer is used. "damaged" has no
    // side file, so its own footer alone decides.
    std::string path = dir.Write(c.side ? "s" : "damaged", c.bytes);
    Opened o = Open(path, "pw");
    switch (c.outcome) {
      case kCorrupt:
        EXPECT_EQ(o.rc, KDCRYPTO_CORRUPT) << c.name;
        EXPECT_EQ(o.Error(), "Input file is corrupt") << c.name;
        break;
      case kBadPassphrase:
        EXPECT_EQ(o.rc, KDCRYPTO_BAD_PASSPHRASE) << c.name;
        break;
      case kRightPlaintext:
      // Both outcomes must open and read to the end without an error; only the comparison with the
      // plaintext tells them apart.
      case kWrongPlaintext: {
        ASSERT_EQ(o.rc, KDCRYPTO_OK) << c.name << ": " << o.Error();
        Drained d = Drain(o.state.get(), 1 << 20);
        EXPECT_EQ(d.rc, KDCRYPTO_OK) << c.name;
        EXPECT_EQ(d.plain == plain, c.outcome == kRightPlaintext) << c.name;
        break;
      }
    }
  }
}

// ---------- reading ----------

TEST(Reader, TruncatedCiphertextFailsAndKeepsFailing) {
  TempDir dir;
  std::string plain = Plaintext(200000);
  std::string path = Protect(dir, "cut", plain, {"pw"}, KDCRYPTO_HASH_SHA256, true);
  // Cut after the open (a file cut before it is corrupt: its size disagrees
  // with the footer's).
  Opened o = Open(path, "pw");
  ASSERT_EQ(o.rc, KDCRYPTO_OK);
  // The first piece ends at 65536 and is still whole; the second would reach to 131072, past the
  // new end at 100000.
  ASSERT_EQ(truncate(path.c_str(), 100000), 0);
  Drained d = Drain(o.state.get(), 1 << 20);
  EXPECT_EQ(d.rc, KDCRYPTO_SYSTEM);
  EXPECT_THAT(d.calls, ElementsAre(65536));  // the first piece is whole
  EXPECT_EQ(o.Error(), "Read failed");
  EXPECT_EQ(Drain(o.state.get(), 1 << 20).rc, KDCRYPTO_SYSTEM);  // and again, without a read
  EXPECT_EQ(o.Error(), "Read failed");

  // A seek back forgets the failure.
  ASSERT_EQ(kdcrypto_state_set_offset(o.state.get(), 0), KDCRYPTO_OK);
  uint8_t buf[128];
  uint64_t n = 0;
  ASSERT_EQ(kdcrypto_file_decrypt_some(o.state.get(), buf, sizeof buf, &n), KDCRYPTO_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), plain.substr(0, 128));
}

// A buffer under 128 bytes is refused, and the refusal must leave the position and the caller's
// count alone.
TEST(Reader, TooSmallABufferChangesNothing) {
  TempDir dir;
  std::string plain = Plaintext(1000);
  Opened o = Open(Protect(dir, "f", plain, {"pw"}), "pw");
  uint8_t buf[200];
  // An arbitrary value that must survive the refused call.
  uint64_t n = 99;
  EXPECT_EQ(kdcrypto_file_decrypt_some(o.state.get(), buf, 127, &n), KDCRYPTO_BAD_ARGUMENT);
  EXPECT_EQ(o.Error(), "Output buffer too small");
  EXPECT_EQ(n, 99u);
  ASSERT_EQ(kdcrypto_file_decrypt_some(o.state.get(), buf, 200, &n), KDCRYPTO_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), plain.substr(0, 200));
  // Also in the middle of a piece.
  EXPECT_EQ(kdcrypto_file_decrypt_some(o.state.get(), buf, 64, &n), KDCRYPTO_BAD_ARGUMENT);
  // Continues at byte 200, so the refused call consumed nothing of the waiting piece.
  ASSERT_EQ(kdcrypto_file_decrypt_some(o.state.get(), buf, 200, &n), KDCRYPTO_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), plain.substr(200, 200));
}

// Seeks are allowed to multiples of 128, the block size, because register and mask restart there.
TEST(Reader, SeeksAreExactOnTheGridAndRefusedOffIt) {
  TempDir dir;
  std::string plain = Plaintext(200000);
  Opened o = Open(Protect(dir, "f", plain, {"pw"}), "pw");
  kdcrypto_state* st = o.state.get();
  // Seeks, checks the recorded offset and does a single read, so the result is at most one piece
  // long.
  auto read_at = [&](uint64_t offset, size_t buffer) {
    EXPECT_EQ(kdcrypto_state_set_offset(st, offset), KDCRYPTO_OK);
    EXPECT_EQ(st->file_offset, offset);
    std::vector<uint8_t> buf(buffer);
    uint64_t n = 0;
    EXPECT_EQ(kdcrypto_file_decrypt_some(st, buf.data(), buf.size(), &n), KDCRYPTO_OK);
    return std::string(reinterpret_cast<char*>(buf.data()), n);
  };
  EXPECT_TRUE(read_at(256, 1000) == plain.substr(256, 1000));
  // 128 * 600 = 76800 is a block boundary but not a multiple of 65536. A full 65536 bytes still
  // come back, so pieces are counted from the seek position.
  EXPECT_TRUE(read_at(128 * 600, 1 << 20) == plain.substr(128 * 600, 65536));  // across the piece grid
  EXPECT_TRUE(read_at(0, 1000) == plain.substr(0, 1000));                      // drops the waiting rest
  // 199936 = 128 * 1562 is the last block boundary before the end, which leaves 64 bytes.
  EXPECT_TRUE(read_at(199936, 1 << 20) == plain.substr(199936));
  // 200064 = 128 * 1563 is on the grid, so the seek succeeds, and the read then returns nothing.
  EXPECT_EQ(read_at(200064, 1 << 20), "");  // past the end

  uint64_t before_offset = st->file_offset, before_left = st->file_size_left;
  // 100 is not a multiple of 128. The refused seek must leave both the offset and the remaining
  // size as they were.
  EXPECT_EQ(kdcrypto_state_set_offset(st, 100), 1);
  EXPECT_EQ(st->file_offset, before_offset);
  EXPECT_EQ(st->file_size_left, before_left);

  // Reading on from a seek delivers the rest of the file.
  ASSERT_EQ(kdcrypto_state_set_offset(st, 1024), KDCRYPTO_OK);
  Drained rest = Drain(st, 1000);
  EXPECT_TRUE(rest.plain == plain.substr(1024));
}

// A null argument, a pointer to null and a state that was never opened are all accepted, and
// closing sets the caller's pointer to null.
TEST(Reader, CloseAcceptsNothingToClose) {
  kdcrypto_file_decrypt_close(nullptr);
  kdcrypto_state* none = nullptr;
  kdcrypto_file_decrypt_close(&none);
  kdcrypto_state* st = kdcrypto_file_decrypt_init();
  ASSERT_NE(st, nullptr);
  // -1 marks that no file is open yet, which close has to cope with.
  EXPECT_EQ(st->file, -1);
  kdcrypto_file_decrypt_close(&st);
  EXPECT_EQ(st, nullptr);
}

}  // namespace
