/*
 * Wraps HDF5 C calls in handle types, attribute writers, groups, datasets and appendable datasets.
 * Every entry point first calls quiet so HDF5 stops printing errors on the calling thread, checks
 * each HDF5 result, and on failure calls fail, which reads the thread's error stack through
 * last_reason and throws Error. Attributes and datasets are replaced, not reused: write_attr
 * deletes an existing attribute and Group::write removes an existing link before creating.
 * Appendable keeps its row count in rows_ and, on each append, extends the dataset and writes into
 * the hyperslab of the new rows.
 */
#include "h5.h"

#include <cerrno>
#include <cstring>

namespace vxnnexus {
namespace h5 {

void quiet() {
    // thread_local because HDF5's automatic error printing is set per thread, so each thread
    // switches it off once, on its first call.
    thread_local bool done = false;
    if (!done) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        done = true;
    }
}

namespace {

struct Reasons {
    std::string system;     // "No space left on device", from a failed system call
    std::string innermost;  // where HDF5 noticed the failure
};

// Callback of H5Ewalk2, called once per stack entry with `n` its position in the walk; returning 0
// lets the walk go on.
herr_t collect(unsigned int n, const H5E_error2_t* e, void* data) {
    auto* r = static_cast<Reasons*>(data);
    const std::string desc = e->desc != nullptr ? e->desc : "";
    // The description of the first entry visited becomes the fallback reason.
    if (n == 0)
        r->innermost = desc;
    // The file drivers put strerror() into the description:
    // "..., errno = 28, error message = 'No space left on device', ...".
    static const char marker[] = "error message = '";
    const auto at = desc.find(marker);
    // Only the first system message found is kept.
    if (r->system.empty() && at != std::string::npos) {
        // sizeof counts the terminating null, so this is `at` plus the 17 marker characters, just
        // past the quote. For "errno = 28, error message = 'No space left on device'" the result
        // is "No space left on device". With no closing quote, the rest of the description is
        // taken.
        const auto from = at + sizeof marker - 1;
        const auto to = desc.find('\'', from);
        r->system = desc.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    return 0;
}

}  // namespace

std::string last_reason() {
    // Saved before the H5E calls, which may change errno.
    const int saved_errno = errno;
    Reasons r;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &r);
    // Cleared so that the next failure's stack does not also hold this one's entries.
    H5Eclear2(H5E_DEFAULT);
    if (!r.system.empty())
        return r.system;
    // strerror is used only when HDF5 gave no description at all.
    if (saved_errno != 0 && r.innermost.empty())
        return std::strerror(saved_errno);
    return r.innermost.empty() ? "unknown HDF5 failure" : r.innermost;
}

void fail(const std::string& file, const std::string& what) {
    const std::string reason = last_reason();
    throw Error(file + ": " + reason + " (" + what + ")");
}

TypeHandle text_type(const std::string& file) {
    quiet();
    TypeHandle t(H5Tcopy(H5T_C_S1));
    // H5T_VARIABLE makes the strings variable-length, so in memory each value is a char pointer,
    // which is why callers pass the address of c_str() pointers.
    if (!t || H5Tset_size(t.get(), H5T_VARIABLE) < 0 || H5Tset_cset(t.get(), H5T_CSET_UTF8) < 0)
        fail(file, "making the text type");
    return t;
}

void Object::write_attr(const std::string& name, hid_t file_type, hid_t memory_type, hid_t space,
                        const void* data) const {
    quiet();
    const htri_t there = H5Aexists(id_, name.c_str());
    // H5Acreate2 fails on an existing name, so an existing attribute is deleted first. A negative
    // H5Aexists result is itself a failure.
    if (there < 0 || (there > 0 && H5Adelete(id_, name.c_str()) < 0))
        fail(file_, "replacing attribute " + name);
    AttributeHandle a(H5Acreate2(id_, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT));
    if (!a || H5Awrite(a.get(), memory_type, data) < 0)
        fail(file_, "writing attribute " + name);
}

void Object::attr(const std::string& name, const std::string& text) const {
    TypeHandle t = text_type(file_);
    SpaceHandle s(H5Screate(H5S_SCALAR));
    const char* p = text.c_str();
    // A scalar variable-length string is written from the address of a single pointer. `text`
    // outlives the write.
    write_attr(name, t.get(), t.get(), s.get(), &p);
}

void Object::attr(const std::string& name, const std::vector<std::string>& texts) const {
    TypeHandle t = text_type(file_);
    const hsize_t n = texts.size();
    SpaceHandle s(H5Screate_simple(1, &n, nullptr));
    // One pointer per element into `texts`, which must stay alive until write_attr returns.
    std::vector<const char*> p;
    for (const std::string& text : texts) p.push_back(text.c_str());
    write_attr(name, t.get(), t.get(), s.get(), p.data());
}

void Object::attr(const std::string& name, double value) const {
    SpaceHandle s(H5Screate(H5S_SCALAR));
    // Stored little-endian whatever the machine is; HDF5 converts from the native double.
    write_attr(name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, s.get(), &value);
}

void Object::attr(const std::string& name, int64_t value) const {
    SpaceHandle s(H5Screate(H5S_SCALAR));
    write_attr(name, H5T_STD_I64LE, H5T_NATIVE_INT64, s.get(), &value);
}

namespace {
// Returns the raw id; the delegating constructor below wraps it in a GroupHandle, which closes it.
hid_t open_root(hid_t file_id, const std::string& file) {
    quiet();
    const hid_t g = H5Gopen2(file_id, "/", H5P_DEFAULT);
    if (g < 0)
        fail(file, "opening the root group");
    return g;
}
}  // namespace

Group::Group(hid_t file_id, const std::string& file)
    : Group(GroupHandle(open_root(file_id, file)), file) {}

bool Group::exists(const std::string& name) const {
    quiet();
    const htri_t there = H5Lexists(id(), name.c_str(), H5P_DEFAULT);
    if (there < 0)
        fail(file(), "looking for " + name);
    return there > 0;
}

Group Group::require(const std::string& name, const char* nx_class) const {
    // An existing group is opened as it is; its NX_class is neither checked nor rewritten.
    if (exists(name))
        return open(name);
    GroupHandle g(H5Gcreate2(id(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!g)
        fail(file(), "creating group " + name);
    Group group(std::move(g), file());
    group.attr("NX_class", nx_class);
    return group;
}

Group Group::open(const std::string& path) const {
    quiet();
    GroupHandle g(H5Gopen2(id(), path.c_str(), H5P_DEFAULT));
    if (!g)
        fail(file(), "opening group " + path);
    return Group(std::move(g), file());
}

void Group::remove(const std::string& name) const {
    if (exists(name) && H5Ldelete(id(), name.c_str(), H5P_DEFAULT) < 0)
        fail(file(), "removing " + name);
}

void Group::link(const std::string& target, const std::string& name) const {
    // H5Lcreate_hard fails when `name` exists, hence the removal first. `target` is resolved from
    // this group.
    remove(name);
    if (H5Lcreate_hard(id(), target.c_str(), id(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
        fail(file(), "linking " + name + " to " + target);
}

Dataset Group::text(const std::string& name, const std::string& value) const {
    TypeHandle t = text_type(file());
    const char* p = value.c_str();
    return write(name, t.get(), t.get(), &p, {});
}

Dataset Group::write(const std::string& name, hid_t file_type, hid_t memory_type, const void* data,
                     const std::vector<hsize_t>& dims, hid_t create) const {
    // H5Dcreate2 fails on an existing name, so whatever is there is unlinked first.
    remove(name);
    SpaceHandle s(dims.empty()
                      ? H5Screate(H5S_SCALAR)
                      : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
    if (!s)
        fail(file(), "making the shape of " + name);
    DatasetHandle d(
        H5Dcreate2(id(), name.c_str(), file_type, s.get(), H5P_DEFAULT, create, H5P_DEFAULT));
    if (!d)
        fail(file(), "creating dataset " + name);
    // An empty dataset has nothing to write (and a null buffer would be refused).
    hsize_t total = 1;
    // Product of the dims, with 1 for a scalar (no dims). For dims {0, 3} it is 0 and nothing is
    // written, so a null `data` is accepted.
    for (hsize_t n : dims) total *= n;
    if (total > 0 && H5Dwrite(d.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
        fail(file(), "writing dataset " + name);
    return Dataset(std::move(d), file());
}

PlistHandle chunked(const std::string& file, const std::vector<hsize_t>& chunk,
                    Compression compression) {
    quiet();
    PlistHandle p(H5Pcreate(H5P_DATASET_CREATE));
    // The chunk must have as many dimensions as the dataset it is used for.
    if (!p || H5Pset_chunk(p.get(), static_cast<int>(chunk.size()), chunk.data()) < 0)
        fail(file, "setting the chunks");
    switch (compression) {
        case Compression::bitshuffle_lz4: {
            // Block size 0 (the filter chooses), compression 2 (LZ4); the
            // filter fills in the leading values of its own.
            const unsigned int values[] = {0, 2};
            // Mandatory, so a chunk the filter cannot process fails the write instead of being
            // stored unfiltered.
            if (H5Pset_filter(p.get(), 32008, H5Z_FLAG_MANDATORY, 2, values) < 0)
                fail(file, "setting the bitshuffle filter");
            break;
        }
        case Compression::deflate_shuffle:
            // HDF5 applies filters in the order they are added, so values are shuffled before
            // deflate, at its fastest level 1.
            if (H5Pset_shuffle(p.get()) < 0 || H5Pset_deflate(p.get(), 1) < 0)
                fail(file, "setting the deflate filter");
            break;
        case Compression::none:
            break;
    }
    return p;
}

Appendable Appendable::create(const Group& group, const std::string& name, hid_t file_type,
                              hid_t memory_type, hsize_t cols, hsize_t chunk_rows,
                              Compression compression) {
    quiet();
    Appendable a;
    a.file_ = group.file();
    a.name_ = name;
    a.memory_type_ = memory_type;
    // cols 0 means 1-D. The arrays still hold two entries, and a rank of 1 reads only the first.
    // It starts with 0 rows and no upper bound; HDF5 allows an unlimited dataset only when it is
    // chunked.
    const bool two_d = cols > 0;
    a.two_d_ = two_d;
    a.cols_ = cols;
    const hsize_t dims[2] = {0, cols};
    const hsize_t max[2] = {H5S_UNLIMITED, H5S_UNLIMITED};
    SpaceHandle s(H5Screate_simple(two_d ? 2 : 1, dims, max));
    if (!s)
        fail(a.file_, "making the shape of " + name);
    PlistHandle p = chunked(
        a.file_, two_d ? std::vector<hsize_t>{chunk_rows, cols} : std::vector<hsize_t>{chunk_rows},
        compression);
    // Room in the chunk cache for a whole chunk being filled, so that rows
    // appended a few at a time are not compressed again with every call.
    PlistHandle access(H5Pcreate(H5P_DATASET_ACCESS));
    // 4u << 20 is 4 MiB of cache. A w0 of 1.0 makes fully written chunks the first ones to leave
    // the cache.
    if (!access || H5Pset_chunk_cache(access.get(), 521, 4u << 20, 1.0) < 0)
        fail(a.file_, "setting the chunk cache of " + name);
    a.handle_ = DatasetHandle(H5Dcreate2(group.id(), name.c_str(), file_type, s.get(), H5P_DEFAULT,
                                         p.get(), access.get()));
    if (!a.handle_)
        fail(a.file_, "creating dataset " + name);
    return a;
}

Appendable Appendable::open(const Group& group, const std::string& name, hid_t memory_type) {
    quiet();
    Appendable a;
    a.file_ = group.file();
    a.name_ = name;
    a.memory_type_ = memory_type;
    PlistHandle access(H5Pcreate(H5P_DATASET_ACCESS));
    // The same cache settings as create, so a reopened dataset is appended to just as fast.
    if (!access || H5Pset_chunk_cache(access.get(), 521, 4u << 20, 1.0) < 0)
        fail(a.file_, "setting the chunk cache of " + name);
    a.handle_ = DatasetHandle(H5Dopen2(group.id(), name.c_str(), access.get()));
    if (!a.handle_)
        fail(a.file_, "opening dataset " + name);
    SpaceHandle s(H5Dget_space(a.handle_.get()));
    hsize_t dims[2] = {0, 0};
    // A failed dataspace gives rank -1, which the check below rejects along with any rank other
    // than 1 or 2.
    const int rank = s ? H5Sget_simple_extent_dims(s.get(), dims, nullptr) : -1;
    if (rank < 1 || rank > 2)
        fail(a.file_, "reading the shape of " + name);
    a.two_d_ = rank == 2;
    // rows_ resumes from the stored extent, so appends continue after the last row.
    a.rows_ = dims[0];
    a.cols_ = rank == 2 ? dims[1] : 0;
    return a;
}

void Appendable::append(const void* data, hsize_t rows) {
    quiet();
    // Returns before any HDF5 call, so an empty append leaves the extent as it is.
    if (rows == 0)
        return;
    const int rank = two_d_ ? 2 : 1;
    // With rows_ 10, rows 4 and cols_ 3: the extent grows to {14, 3}, and the selection starts at
    // {10, 0} and covers {4, 3}, matching the 4×3 memory space.
    const hsize_t dims[2] = {rows_ + rows, cols_};
    if (H5Dset_extent(handle_.get(), dims) < 0)
        fail(file_, "extending " + name_);
    // Fetched after the extent has grown, so the selection can reach the new rows.
    SpaceHandle space(H5Dget_space(handle_.get()));
    const hsize_t start[2] = {rows_, 0};
    const hsize_t count[2] = {rows, cols_};
    SpaceHandle memory(H5Screate_simple(rank, count, nullptr));
    if (!space || !memory ||
        H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
        fail(file_, "selecting the new rows of " + name_);
    if (H5Dwrite(handle_.get(), memory_type_, memory.get(), space.get(), H5P_DEFAULT, data) < 0)
        fail(file_, "writing " + name_);
    // rows_ is advanced only after the write has succeeded.
    rows_ += rows;
}

}  // namespace h5
}  // namespace vxnnexus
