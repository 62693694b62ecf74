#include <gtest/gtest.h>

#include <string>

#include "http/server/sniff.hpp"

namespace {

using namespace std::string_literals;

TEST(Sniff, Table) {
    const struct {
        const char* name;
        std::string data;
        const char* want;
    } cases[] = {
        {"empty", "", "text/plain; charset=utf-8"},
        {"plain text", "Hello, world\n", "text/plain; charset=utf-8"},
        {"html doctype, any case, after white space", " \t\r\n<!doctype HTML>", "text/html; charset=utf-8"},
        {"html tag", "<HtMl><body>", "text/html; charset=utf-8"},
        {"html paragraph with blank", "<p class=x>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag without terminator is no html", "<htmlx>", "text/plain; charset=utf-8"},
        {"tag cut off is no html", "<html", "text/plain; charset=utf-8"},
        {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.4\n", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"bom too short for the pattern", "\xFE\xFF"s, "text/plain; charset=utf-8"},
        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00"s, "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a\x01\x00"s, "image/gif"},
        {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        {"basic audio", ".snd\x00\x00"s, "audio/basic"},
        {"aiff", "FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
        {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
        {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00mp41iso2"s, "video/mp4"},
        {"ftyp box without mp4 brand", "\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00qt  "s, "application/octet-stream"},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
        {"matroska is no webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
        {"embedded opentype", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"truetype", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"opentype", "OTTO\x00\x10"s, "font/otf"},
        {"font collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
        {"a binary byte", "abc\x01" "def"s, "application/octet-stream"},
        {"escape and form feed are text", "a\x1B[0m\x0C"s, "text/plain; charset=utf-8"},
        {"high bytes are text", "\xC3\xA9t\xC3\xA9", "text/plain; charset=utf-8"},
        {"NUL", "abc\x00"s, "application/octet-stream"},
        // Only the first 512 bytes count.
        {"binary byte after 512", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
        {"binary byte at 511", std::string(511, 'a') + "\x00"s, "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::sniff_content_type(c.data), c.want) << c.name;
}

}  // namespace
