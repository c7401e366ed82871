#include "modules/heif/canvas.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// A bounded reader over [at, end): every read past the end gives zero and
// marks the reader failed.
struct TReader {
    const uint8_t* at;
    const uint8_t* end;
    bool failed = false;

    uint64_t Read(int bytes)
    {
        if (bytes < 0 || end - at < bytes) {
            failed = true;
            at = end;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | *at++;
        return v;
    }
    void Skip(uint64_t bytes)
    {
        if (uint64_t(end - at) < bytes) {
            failed = true;
            at = end;
        } else {
            at += bytes;
        }
    }
};

struct TBox {
    char type[4] = {};
    const uint8_t* body = nullptr;  // after the header
    const uint8_t* end = nullptr;
};

// The next box of [r.at, r.end), or false at the end or on a broken size.
bool NextBox(TReader& r, TBox& box)
{
    if (r.end - r.at < 8) return false;
    const uint8_t* start = r.at;
    uint64_t size = r.Read(4);
    std::memcpy(box.type, r.at, 4);
    r.Skip(4);
    if (size == 1)
        size = r.Read(8);
    else if (size == 0)
        size = uint64_t(r.end - start);
    const uint64_t header = uint64_t(r.at - start);
    if (r.failed || size < header || size > uint64_t(r.end - start)) return false;
    box.body = r.at;
    box.end = start + size;
    r.at = box.end;
    return true;
}

bool Is(const TBox& box, const char* type)
{
    return std::memcmp(box.type, type, 4) == 0;
}

// A grid or overlay item.
struct TItem {
    bool overlay = false;
    int method = 0;  // 0: in the file, 1: in "idat"
    uint64_t offset = 0, length = 0;
    bool located = false;
};

// The grid and overlay items by their id.
using TItems = std::map<uint32_t, TItem>;

// The item types of "iinf" (its "infe" entries of version 2 and 3).
void ReadItemInfos(const TBox& iinf, TItems& items)
{
    TReader r {iinf.body, iinf.end};
    const int version = int(r.Read(1));
    r.Skip(3);
    r.Skip(version == 0 ? 2 : 4);
    TBox infe;
    while (!r.failed && NextBox(r, infe)) {
        if (!Is(infe, "infe")) continue;
        TReader e {infe.body, infe.end};
        const int v = int(e.Read(1));
        e.Skip(3);
        if (v < 2) continue;
        const uint32_t id = uint32_t(e.Read(v == 2 ? 2 : 4));
        e.Skip(2);  // protection index
        if (e.failed || e.end - e.at < 4) continue;
        const bool overlay = std::memcmp(e.at, "iovl", 4) == 0;
        if (overlay || std::memcmp(e.at, "grid", 4) == 0) items[id].overlay = overlay;
    }
}

// Where each item's data starts ("iloc"; the first extent is enough).
void ReadLocations(const TBox& iloc, TItems& items)
{
    TReader r {iloc.body, iloc.end};
    const int version = int(r.Read(1));
    r.Skip(3);
    const int sizes = int(r.Read(1)), more = int(r.Read(1));
    const int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
    const int indexSize = (version == 1 || version == 2) ? more & 15 : 0;
    const uint64_t count = r.Read(version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && !r.failed; ++i) {
        const uint32_t id = uint32_t(r.Read(version < 2 ? 2 : 4));
        const int method = (version == 1 || version == 2) ? int(r.Read(2) & 15) : 0;
        r.Skip(2);  // data reference
        const uint64_t base = r.Read(baseSize);
        const uint64_t extents = r.Read(2);
        uint64_t offset = 0, length = 0;
        if (extents > 0) {
            // The first extent, then past the others at once: with fields
            // of no bytes they take no room, and a loop over them would
            // spin 65535 times for every item.
            r.Skip(uint64_t(indexSize));
            offset = r.Read(offsetSize);
            length = r.Read(lengthSize);
            r.Skip((extents - 1) * uint64_t(indexSize + offsetSize + lengthSize));
        }
        if (r.failed) break;
        const auto item = items.find(id);
        if (item != items.end()) {
            item->second.method = method;
            item->second.offset = base + offset;
            item->second.length = length;
            item->second.located = extents > 0;
        }
    }
}

// The output size of a grid or overlay item's data.
uint64_t CanvasOf(const uint8_t* data, uint64_t length, bool overlay)
{
    TReader r {data, data + length};
    r.Skip(1);  // version
    const int flags = int(r.Read(1));
    if (overlay)
        r.Skip(8);  // the fill colour, four 16-bit channels
    else
        r.Skip(2);  // rows and columns, less one
    const int fieldBytes = (flags & 1) ? 4 : 2;
    const uint64_t width = r.Read(fieldBytes), height = r.Read(fieldBytes);
    return r.failed ? 0 : width * height;
}

}  // namespace

uint64_t LargestDerivedCanvas(const uint8_t* data, size_t size)
{
    TReader file {data, data + size};
    TBox box, meta;
    bool haveMeta = false;
    while (NextBox(file, box))
        if (Is(box, "meta")) {
            meta = box;
            haveMeta = true;
            break;
        }
    if (!haveMeta || meta.end - meta.body < 4) return 0;
    TReader r {meta.body + 4, meta.end};  // past the version and flags
    TItems items;
    TBox iloc, idat, child;
    bool haveIloc = false, haveIdat = false;
    while (NextBox(r, child)) {
        if (Is(child, "iinf"))
            ReadItemInfos(child, items);
        else if (Is(child, "iloc"))
            iloc = child, haveIloc = true;
        else if (Is(child, "idat"))
            idat = child, haveIdat = true;
    }
    if (items.empty() || !haveIloc) return 0;
    ReadLocations(iloc, items);
    uint64_t largest = 0;
    for (const auto& [id, item] : items) {
        if (!item.located) continue;
        const uint8_t* base = data;
        uint64_t available = size;
        if (item.method == 1) {
            if (!haveIdat) continue;
            base = idat.body;
            available = uint64_t(idat.end - idat.body);
        } else if (item.method != 0) {
            continue;
        }
        if (item.offset >= available) continue;
        const uint64_t length = std::min(item.length == 0 ? available : item.length, available - item.offset);
        largest = std::max(largest, CanvasOf(base + item.offset, length, item.overlay));
    }
    return largest;
}
