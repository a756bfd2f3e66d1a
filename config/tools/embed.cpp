// Build-time generator: turns the built page folder, the page API scripts and the icon pixels
// into C++ sources compiled into the executable.
//
//   embed assets <page-dist-dir> <out.cpp>
//   embed scripts <function> <out.cpp> <file>...
//   embed icon <rgba-file> <width> <height> <out.cpp>

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
    if (fs::exists(path) && read_file(path) == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string byte_array(const std::string& name, const std::string& bytes) {
    std::string out = "alignas(16) const std::uint8_t " + name + "[] = {";
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n";
        std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
        out += buf;
    }
    if (bytes.empty()) out += "0";
    out += "\n};\n";
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

bool is_script(const std::string& key) {
    return key.ends_with(".js") || key.ends_with(".mjs");
}

int assets(const fs::path& dist, const fs::path& out) {
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        keys.push_back("/" + fs::relative(entry.path(), dist).generic_string());
    }
    std::sort(keys.begin(), keys.end());
    if (std::find(keys.begin(), keys.end(), "/index.html") == keys.end()) {
        throw std::runtime_error("the built page has no index.html");
    }
    std::string text =
        "// Generated from the built page; do not edit.\n#include \"compiled_context.hpp\"\n"
        "namespace velorin::generated {\nnamespace {\n";
    std::string entries, hashes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string data = read_file(dist / keys[i].substr(1));
        const std::string name = "kAsset" + std::to_string(i);
        text += "// " + keys[i] + ": " + std::to_string(data.size()) + " bytes\n";
        text += byte_array(name, brotli(data));
        entries += "    {" + cpp_string(keys[i]) + ", {" + name + ", sizeof " + name + "}},\n";
        if (is_script(keys[i])) hashes += "    " + cpp_string(script_hash(data)) + ",\n";
    }
    text += "const AssetEntry kEntries[] = {\n" + entries + "};\n";
    text += "using namespace std::string_view_literals;\n";
    text += "const std::string_view kScriptHashes[] = {\n" + hashes + "    \"\"};\n";
    text += "}  // namespace\n";
    text += "AssetTableState asset_table_state() {\n"
            "    return {kEntries, std::span(kScriptHashes, std::size(kScriptHashes) - 1)};\n}\n";
    text += "}  // namespace velorin::generated\n";
    write_if_changed(out, text);
    return 0;
}

int scripts(const std::string& function, const fs::path& out, const std::vector<fs::path>& files) {
    std::string text =
        "// Generated from the page scripts; do not edit.\n#include <span>\n#include <string_view>\n"
        "namespace velorin::generated {\nnamespace {\n";
    std::string list;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string data = read_file(files[i]);
        const std::string name = "kScript" + std::to_string(i);
        text += "// " + files[i].filename().string() + "\n";
        text += byte_array(name, data);
        list += "    std::string_view(reinterpret_cast<const char*>(" + name + "), " +
                std::to_string(data.size()) + "),\n";
    }
    text += "const std::string_view kScripts[] = {\n" + list + "    {}};\n}  // namespace\n";
    text += "std::span<const std::string_view> " + function +
            "() {\n    return std::span(kScripts, std::size(kScripts) - 1);\n}\n";
    text += "}  // namespace velorin::generated\n";
    write_if_changed(out, text);
    return 0;
}

int icon(const fs::path& rgba, unsigned width, unsigned height, const fs::path& out) {
    const std::string data = read_file(rgba);
    if (data.size() != std::size_t{width} * height * 4) {
        throw std::runtime_error("icon pixels do not match its size");
    }
    std::string text =
        "// Generated from the icon's pixels; do not edit.\n#include \"compiled_context.hpp\"\n"
        "namespace velorin::generated {\nnamespace {\n" +
        byte_array("kPixels", data) + "}  // namespace\n";
    text += "WindowIcon window_icon() {\n    return {kPixels, " + std::to_string(width) + ", " +
            std::to_string(height) + "};\n}\n}  // namespace velorin::generated\n";
    write_if_changed(out, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "assets") return assets(args[1], args[2]);
        if (args.size() >= 3 && args[0] == "scripts") {
            return scripts(args[1], args[2], {args.begin() + 3, args.end()});
        }
        if (args.size() == 5 && args[0] == "icon") {
            return icon(args[1], static_cast<unsigned>(std::stoul(args[2])),
                        static_cast<unsigned>(std::stoul(args[3])), args[4]);
        }
        std::cerr << "usage: embed assets DIST OUT | scripts FUNCTION OUT FILE... | "
                     "icon RGBA W H OUT\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "embed: " << e.what() << "\n";
        return 1;
    }
}
