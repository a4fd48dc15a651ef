#include "vorl_server/http/content_type.hpp"

#include <algorithm>

namespace vorl::http {

namespace {

constexpr std::size_t sniffedLength = 512;

constexpr bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::string_view body) {
  const std::string_view sniffed = body.substr(0, sniffedLength);
  const bool binary = std::any_of(sniffed.begin(), sniffed.end(), [](char c) {
    return isBinaryDataByte(static_cast<unsigned char>(c));
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace vorl::http
