// Typed digests and file hashing with the published digests of known inputs.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "checksum/checksum.h"

using namespace velloran;

TEST(ChecksumSpec, NormalisesOrRefuses) {
  // Capitals, so the first case also shows that the digest is folded to lower case, besides having
  // its blanks trimmed.
  const std::string sha256(64, 'A');
  struct Case {
    std::string algo;
    std::string expected;
    // The normalised algorithm name and digest, or nothing when the pair is refused.
    std::optional<std::pair<std::string, std::string>> result;
  } cases[] = {
      {"SHA-256", "  " + sha256 + "\t", std::make_pair("sha256", std::string(64, 'a'))},
      {"sha-1", std::string(40, '0'), std::make_pair("sha1", std::string(40, '0'))},
      {"MD5", std::string(32, 'f'), std::make_pair("md5", std::string(32, 'f'))},
      {"Sha512", std::string(128, 'b'), std::make_pair("sha512", std::string(128, 'b'))},
      {"sha_256", std::string(64, 'a'), std::nullopt},
      {"sha384", std::string(96, 'a'), std::nullopt},
      {"crc32", "deadbeef", std::nullopt},
      {"sha256", std::string(63, 'a'), std::nullopt},
      {"sha256", std::string(65, 'a'), std::nullopt},
      {"sha256", std::string(63, 'a') + "g", std::nullopt},
      {"sha256", "", std::nullopt},
  };
  // Capitals and the hyphen in a name are accepted, an underscore is not. The digest must have
  // exactly two hex digits per hash byte, so SHA-256 with its 32 bytes takes 64: 63, 65 or a "g"
  // among them refuse it.
  for (const auto& c : cases) EXPECT_EQ(parse_checksum_spec(c.algo, c.expected), c.result) << c.algo << " " << c.expected;
}

TEST(HashFile, PublishedDigestsAndBufferEdges) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("hash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, so the file exists, empty and
  // closed, before it is hashed.
  std::ofstream(dir / "empty");
  std::ofstream(dir / "abc") << "abc";
  struct Case {
    std::string file;
    std::string algo;
    std::string digest;
  } cases[] = {
      {"empty", "md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"empty", "sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"empty", "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"empty", "sha512",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
       "7a81a538327af927da3e"},
      {"abc", "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", "whatever", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},  // SHA-256
  };
  // The last case shows that an unknown name is hashed as SHA-256 here, whereas
  // parse_checksum_spec refuses it.
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(hash_file(dir / c.file, c.algo, ec), c.digest) << c.file << " " << c.algo;
  }
  // 1 MiB and 1 MiB + 1 byte: the same digest as hashing the file whole with another reader.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    // The extra byte in the second size leaves a remainder of one after a full 1 MiB, which a loop
    // that mishandles a short last read would lose.
    std::string bytes(size, '\0');
    // Gives 7, 38, 69 and so on, going through all 256 byte values, zero included, before it
    // repeats.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    std::ofstream(dir / "mib", std::ios::binary) << bytes;
    std::error_code ec;
    const auto ours = hash_file(dir / "mib", "sha1", ec);
    const auto cmd = "sha1sum '" + (dir / "mib").string() + "'";
    // sha1sum prints the 40 hex digits first and the file name after them, so only the first 40
    // characters are read.
    std::string theirs(40, '\0');
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    // If the command could not run, its output is too short and the test stops here instead of
    // comparing filler.
    ASSERT_EQ(std::fread(theirs.data(), 1, 40, p), 40u);
    ::pclose(p);
    // hash_file's result is optional; an empty one never equals a string, so a failed read shows
    // up here too.
    EXPECT_EQ(ours, theirs) << size;
  }
  std::error_code ec;
  // Failure is told in two ways: no digest is returned and the error code is set.
  EXPECT_FALSE(hash_file(dir / "missing", "sha256", ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(hash_file(dir, "sha256", ec));  // a folder cannot be read
  std::filesystem::remove_all(dir);
}
