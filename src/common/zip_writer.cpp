/*
 * Writes a ZIP archive by streaming each source file through CRC-32 and raw deflate straight into
 * the output file, one entry at a time. ZipWriter owns the ArchiveFile, one deflate stream reset
 * for each entry, and two 64 KiB buffers reused throughout. add writes a local header, the
 * compressed bytes and a data descriptor, then records the entry; finish writes the central
 * directory and end record from those records and closes the file. The required order is any
 * number of add calls, then one finish. zip_files drives that order and finishes the archive even
 * when a source cannot be opened.
 */
#include "common/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/c_handles.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/system_error.hpp"
#include "common/zlib_handles.hpp"

namespace qz {

namespace {

// The archive is plain ZIP without Zip64, so every size and offset must fit the 32-bit fields and
// every count and name length the 16-bit ones.
constexpr std::uint64_t max_u32 = 0xFFFFFFFFu;
constexpr std::size_t max_u16 = 0xFFFFu;

// Record signatures, each written little-endian as the first four bytes of its record.
constexpr std::uint32_t local_header_signature = 0x04034b50u;
constexpr std::uint32_t data_descriptor_signature = 0x08074b50u;
constexpr std::uint32_t central_header_signature = 0x02014b50u;
constexpr std::uint32_t end_record_signature = 0x06054b50u;
// Written as "version needed" in both headers and also as "version made by" in the central
// directory.
constexpr std::uint16_t zip_version = 20;
// Bit 3: CRC-32 and sizes follow the data, so a file is compressed in one pass without seeking
// back. Bit 11: the name is UTF-8.
constexpr std::uint16_t zip_flags = 0x0808;
constexpr std::uint16_t method_deflate = 8;

// Size of both the read buffer and the compressor's output buffer, so one read hands deflate at
// most 64 KiB.
constexpr std::size_t chunk_size = 1 << 16;

// ZIP fields are little-endian: 0x0102 is appended as the byte 0x02, then 0x01.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// Low half first, so 0x11223344 is appended as 44 33 22 11.
void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

// What add keeps of each entry for the central directory. The name is only a view, so its text
// must outlive finish; zip_files keeps its sources vector alive for that whole time.
struct ZipEntry {
    std::string_view name;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    // Position of the entry's local header, which its central header points back to.
    std::uint32_t offset = 0;
};

// The archive file on disk. It counts every byte so that the 32-bit offsets can never wrap.
class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& path) : path_(path) {
        // Truncates an existing archive; the Fd closes the descriptor if fdopen fails.
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) {
            throw SystemError(errno, "cannot open file for writing", path);
        }
        file_.reset(::fdopen(fd.get(), "wb"));
        if (!file_) {
            throw SystemError(errno, "cannot open file for writing", path);
        }
        // Released only once fdopen has succeeded: from here on fclose closes the descriptor, and
        // releasing earlier would leave it unowned on failure.
        fd.release();
    }

    // The narrowing cannot lose bits, because write never lets written_ exceed max_u32.
    std::uint32_t position() const { return static_cast<std::uint32_t>(written_); }

    void write(const void* data, std::size_t size) {
        // Checked before writing, so a refused write leaves the file as it was. For example,
        // 4,294,967,000 bytes written plus 400 more is 4,294,967,400, over 4,294,967,295, so it
        // throws.
        if (written_ + size > max_u32) {
            throw std::overflow_error("zip archive would reach 4 GiB: " + path_);
        }
        // compress may produce zero bytes; fwrite is then skipped.
        if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size) {
            throw SystemError(errno, "cannot write file", path_);
        }
        written_ += size;
    }

    void write(const std::string& data) { write(data.data(), data.size()); }

    // Without this the stdio handle closes on destruction, which keeps what was written so far.
    void close() {
        // fclose flushes stdio's buffer, so a write error that only shows at the flush surfaces
        // here. The handle is released first so File does not close it a second time.
        if (std::fclose(file_.release()) != 0) {
            throw SystemError(errno, "cannot write file", path_);
        }
    }

private:
    std::string path_;
    File file_;
    // 64-bit, so written_ + size in write cannot wrap before it is compared.
    std::uint64_t written_ = 0;
};

class ZipWriter {
public:
    explicit ZipWriter(const std::string& zip_path)
        : zip_path_(zip_path), archive_(zip_path), deflate_(new z_stream{}), in_(chunk_size), out_(chunk_size) {
        // Window bits of -15 make zlib emit raw deflate with no zlib header or trailer, which is
        // what a ZIP entry holds. If this fails, the deleter ends the value-initialised stream as
        // its header allows.
        if (deflateInit2(deflate_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("cannot set up the deflate stream for " + zip_path);
        }
    }

    // Writes one entry, streaming `source` through CRC-32 and the compressor; `source` is closed
    // once its bytes are read.
    void add(std::string_view name, Fd source) {
        // Both limits are checked before any byte is written, so a refused entry leaves the
        // archive unchanged. At 65,535 entries the end record's 16-bit count is full.
        if (entries_.size() == max_u16) {
            throw std::overflow_error("more than 65535 entries in zip archive: " + zip_path_);
        }
        if (name.size() > max_u16) {
            throw std::overflow_error("file name too long for a zip archive: " + std::string(name));
        }
        ZipEntry entry;
        entry.name = name;
        // Stamps the moment of archiving, not the source file's modification time.
        set_moment(entry);
        entry.offset = archive_.position();

        std::string header;
        put32(header, local_header_signature);
        put16(header, zip_version);
        put16(header, zip_flags);
        put16(header, method_deflate);
        put16(header, entry.time);
        put16(header, entry.date);
        put32(header, 0);  // CRC-32, compressed and uncompressed size go to the data descriptor
        put32(header, 0);
        put32(header, 0);
        // Fits 16 bits because the name length was checked above.
        put16(header, static_cast<std::uint16_t>(name.size()));
        // Extra field length: none.
        put16(header, 0);
        header += name;
        archive_.write(header);

        // Each entry starts a fresh stream, so its deflate data ends with its own final block and
        // shares no history with the previous entry.
        if (deflateReset(deflate_.get()) != Z_OK) {
            throw std::runtime_error("cannot reset the deflate stream for " + zip_path_);
        }
        // crc32 with no data returns the starting value that each chunk is folded into.
        uLong crc = crc32(0, Z_NULL, 0);
        std::uint64_t uncompressed = 0;
        std::uint64_t compressed = 0;
        for (;;) {
            const ssize_t n = ::read(source.get(), in_.data(), in_.size());
            // An interrupted read is retried rather than reported.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw SystemError(errno, "cannot read file", std::string(name));
            }
            if (n == 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(n);
            // Checked before adding, in 64 bits, so the 32-bit size field never wraps.
            if (uncompressed + size > max_u32) {
                throw std::overflow_error("file too large for a zip archive (4 GiB or more): " + std::string(name));
            }
            uncompressed += size;
            crc = crc32(crc, in_.data(), static_cast<uInt>(size));
            compressed = compress(name, in_.data(), size, Z_NO_FLUSH, compressed);
        }
        // Closed as soon as its bytes are read, so at most one source descriptor is open at a
        // time.
        source.reset();
        // Z_FINISH with no new input drains what the compressor still holds and ends the stream.
        // Even an empty file yields a few bytes here.
        compressed = compress(name, nullptr, 0, Z_FINISH, compressed);

        // These casts are exact because every running count was checked against max_u32.
        entry.crc = static_cast<std::uint32_t>(crc);
        entry.compressed = static_cast<std::uint32_t>(compressed);
        entry.uncompressed = static_cast<std::uint32_t>(uncompressed);
        // Carries the values the local header left as zero under flag bit 3, after the data they
        // describe.
        std::string descriptor;
        put32(descriptor, data_descriptor_signature);
        put32(descriptor, entry.crc);
        put32(descriptor, entry.compressed);
        put32(descriptor, entry.uncompressed);
        archive_.write(descriptor);
        entries_.push_back(entry);
    }

    // Writes the central directory and the end record and closes the archive.
    void finish() {
        // The directory starts right after the last entry's data descriptor.
        const std::uint32_t directory_offset = archive_.position();
        for (const auto& entry : entries_) {
            std::string header;
            put32(header, central_header_signature);
            put16(header, zip_version);  // made by: host byte 0, so no host-specific attributes
            put16(header, zip_version);
            put16(header, zip_flags);
            put16(header, method_deflate);
            put16(header, entry.time);
            put16(header, entry.date);
            put32(header, entry.crc);
            put32(header, entry.compressed);
            put32(header, entry.uncompressed);
            put16(header, static_cast<std::uint16_t>(entry.name.size()));
            put16(header, 0);  // extra field length
            put16(header, 0);  // file comment length
            put16(header, 0);  // disk number start
            put16(header, 0);  // internal attributes
            put32(header, 0);  // external attributes
            put32(header, entry.offset);
            header += entry.name;
            archive_.write(header);
        }
        // Cannot underflow, because the position only grows.
        const std::uint32_t directory_size = archive_.position() - directory_offset;

        std::string end;
        put32(end, end_record_signature);
        // Disk numbers are zero: the archive is a single disk.
        put16(end, 0);
        put16(end, 0);
        // Entries on this disk, then in total; they are the same for a single disk, and add keeps
        // the count within 16 bits.
        put16(end, static_cast<std::uint16_t>(entries_.size()));
        put16(end, static_cast<std::uint16_t>(entries_.size()));
        put32(end, directory_size);
        put32(end, directory_offset);
        // Archive comment length: none.
        put16(end, 0);
        archive_.write(end);
        // Closed explicitly so that a failure to flush raises instead of passing unnoticed.
        archive_.close();
    }

private:
    // Packs the current UTC time into the ZIP date and time fields, in two-second steps. For
    // example, 13:45:30 gives 13*2048 + 45*32 + 30/2 = 28079.
    static void set_moment(ZipEntry& entry) {
        const auto now = static_cast<std::time_t>(unix_seconds());
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        entry.time = static_cast<std::uint16_t>(utc.tm_hour * 2048 + utc.tm_min * 32 + utc.tm_sec / 2);
        // The year counts from 1980 in the top seven bits, above the month (1 to 12) and the day
        // of the month.
        entry.date =
            static_cast<std::uint16_t>((utc.tm_year + 1900 - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);
    }

    // Feeds `size` bytes (none with Z_FINISH) to the compressor and writes whatever it produces;
    // returns the entry's compressed byte count so far.
    std::uint64_t compress(std::string_view name, unsigned char* data, std::size_t size, int flush,
                           std::uint64_t compressed) {
        z_stream& stream = *deflate_;
        stream.next_in = data;
        // The narrowing to uInt is exact because size never exceeds chunk_size.
        stream.avail_in = static_cast<uInt>(size);
        // Each pass offers deflate the whole output buffer. A pass that fills it may leave more
        // output pending, so the loop repeats. A pass that leaves room has used all the input, or
        // with Z_FINISH has ended the stream.
        do {
            stream.next_out = out_.data();
            stream.avail_out = static_cast<uInt>(out_.size());
            // Only Z_STREAM_ERROR counts as failure; Z_BUF_ERROR just means this pass could make
            // no progress.
            if (deflate(&stream, flush) == Z_STREAM_ERROR) {
                throw std::runtime_error("deflate failed for " + std::string(name));
            }
            const std::size_t produced = out_.size() - stream.avail_out;
            // The entry's running compressed total is checked per chunk, apart from the
            // archive-wide check in write.
            if (compressed + produced > max_u32) {
                throw std::overflow_error("compressed file too large for a zip archive (4 GiB or more): " +
                                          std::string(name));
            }
            archive_.write(out_.data(), produced);
            compressed += produced;
        } while (stream.avail_out == 0);
        return compressed;
    }

    std::string zip_path_;
    ArchiveFile archive_;
    DeflateStream deflate_;
    // Kept in add order, which becomes the order of the central directory.
    std::vector<ZipEntry> entries_;
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
};

}  // namespace

void zip_files(const std::vector<ZipSource>& sources, const std::string& zip_path) {
    // One writer for all sources: entries appear in the order of `sources`.
    ZipWriter zip(zip_path);
    for (const auto& source : sources) {
        // Opened before its entry is begun: a file that cannot be opened still leaves a readable
        // archive of the entries before it.
        Fd file(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            // errno is saved before finish, whose calls may change it.
            const int error = errno;
            // If finish itself throws, its error replaces the open failure.
            zip.finish();
            throw SystemError(error, "cannot open file", source.path);
        }
        zip.add(source.name, std::move(file));
    }
    zip.finish();
}

// Each path also names its entry, so "a/b.txt" is stored under "a/b.txt".
void zip_files(const std::vector<std::string>& paths, const std::string& zip_path) {
    std::vector<ZipSource> sources;
    sources.reserve(paths.size());
    for (const auto& path : paths) {
        sources.push_back({path, path});
    }
    zip_files(sources, zip_path);
}

}  // namespace qz
