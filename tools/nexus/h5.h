// A thin layer of our own over the HDF5 C library: handles that close
// themselves with the right H5?close, the few kinds of dataset the data file
// needs, and failures as vxnnexus::Error naming the file and the reason.
//
// HDF5 keeps its error stack per thread (this build is thread-safe), so a
// thread calls quiet() before its first HDF5 call; every entry point of this
// layer does it, so the callers need not.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nexus_file.h"

namespace vxnnexus {
namespace h5 {

// Stops HDF5 from printing its error stack on this thread: the reason goes
// into the Error instead.
void quiet();

// The reason of the HDF5 failure that has just happened on this thread: the
// operating system's message when a system call failed (a full disk says "No
// space left on device"), otherwise the innermost description of the stack.
std::string last_reason();

// Throws Error("<file>: <reason> (<what>)"), taking the reason first.
[[noreturn]] void fail(const std::string& file, const std::string& what);

template <herr_t (*Close)(hid_t)>
class Handle {
  public:
    Handle() = default;
    explicit Handle(hid_t id) : id_(id) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : id_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }
    hid_t release() { return std::exchange(id_, -1); }
    // Closes now; the result of the close, for the caller that must know
    // (a file's last metadata reach the disk at its close).
    herr_t close() {
        const herr_t status = id_ >= 0 ? Close(id_) : 0;
        id_ = -1;
        return status;
    }
    void reset() { close(); }

  private:
    hid_t id_ = -1;
};

using FileHandle = Handle<H5Fclose>;
using GroupHandle = Handle<H5Gclose>;
using DatasetHandle = Handle<H5Dclose>;
using SpaceHandle = Handle<H5Sclose>;
using TypeHandle = Handle<H5Tclose>;
using PlistHandle = Handle<H5Pclose>;
using AttributeHandle = Handle<H5Aclose>;

// The file and memory types of the numbers the file holds (little-endian in
// the file, whatever the machine).
template <class T>
struct Type;
template <>
struct Type<uint8_t> {
    static hid_t file() { return H5T_STD_U8LE; }
    static hid_t memory() { return H5T_NATIVE_UINT8; }
};
template <>
struct Type<uint16_t> {
    static hid_t file() { return H5T_STD_U16LE; }
    static hid_t memory() { return H5T_NATIVE_UINT16; }
};
template <>
struct Type<uint32_t> {
    static hid_t file() { return H5T_STD_U32LE; }
    static hid_t memory() { return H5T_NATIVE_UINT32; }
};
template <>
struct Type<uint64_t> {
    static hid_t file() { return H5T_STD_U64LE; }
    static hid_t memory() { return H5T_NATIVE_UINT64; }
};
template <>
struct Type<int32_t> {
    static hid_t file() { return H5T_STD_I32LE; }
    static hid_t memory() { return H5T_NATIVE_INT32; }
};
template <>
struct Type<int64_t> {
    static hid_t file() { return H5T_STD_I64LE; }
    static hid_t memory() { return H5T_NATIVE_INT64; }
};
template <>
struct Type<double> {
    static hid_t file() { return H5T_IEEE_F64LE; }
    static hid_t memory() { return H5T_NATIVE_DOUBLE; }
};

// Variable-length UTF-8 text, which h5py reads as str.
TypeHandle text_type(const std::string& file);

// Attributes of a group or a dataset (replaced when they exist).
class Object {
  public:
    Object(hid_t id, std::string file) : id_(id), file_(std::move(file)) {}
    hid_t id() const { return id_; }
    const std::string& file() const { return file_; }

    void attr(const std::string& name, const std::string& text) const;
    void attr(const std::string& name, const char* text) const { attr(name, std::string(text)); }
    void attr(const std::string& name, const std::vector<std::string>& texts) const;
    void attr(const std::string& name, double value) const;
    void attr(const std::string& name, int64_t value) const;

  private:
    void write_attr(const std::string& name, hid_t file_type, hid_t memory_type, hid_t space,
                    const void* data) const;
    hid_t id_;
    std::string file_;
};

class Dataset : public Object {
  public:
    Dataset(DatasetHandle handle, const std::string& file)
        : Object(handle.get(), file), handle_(std::move(handle)) {}

  private:
    DatasetHandle handle_;
};

class Group : public Object {
  public:
    // The root group of an open file.
    Group(hid_t file_id, const std::string& file);
    Group(GroupHandle handle, const std::string& file)
        : Object(handle.get(), file), handle_(std::move(handle)) {}

    bool exists(const std::string& name) const;
    // A group with its NX_class; the existing one when there is one.
    Group require(const std::string& name, const char* nx_class) const;
    Group open(const std::string& path) const;
    // Hard link `name` here to the object at `target` (a path from this
    // group or from the root), replacing what `name` was.
    void link(const std::string& target, const std::string& name) const;
    void remove(const std::string& name) const;  // nothing when absent

    // Datasets, replacing an existing one of the same name.
    Dataset text(const std::string& name, const std::string& value) const;
    template <class T>
    Dataset scalar(const std::string& name, T value) const {
        return array(name, &value, {});
    }
    // `dims` empty for a scalar.
    template <class T>
    Dataset array(const std::string& name, const T* data, const std::vector<hsize_t>& dims) const {
        return write(name, Type<T>::file(), Type<T>::memory(), data, dims);
    }
    template <class T>
    Dataset vector(const std::string& name, const std::vector<T>& data) const {
        return array(name, data.data(), {static_cast<hsize_t>(data.size())});
    }
    // In one chunk with the file's compression: for large, mostly empty
    // data such as a histogram of 65536 channels.
    template <class T>
    Dataset compressed(const std::string& name, const std::vector<T>& data,
                       Compression compression) const;

  private:
    Dataset write(const std::string& name, hid_t file_type, hid_t memory_type, const void* data,
                  const std::vector<hsize_t>& dims, hid_t create = H5P_DEFAULT) const;
    GroupHandle handle_;
};

// The property list of a chunked dataset with the file's compression.
PlistHandle chunked(const std::string& file, const std::vector<hsize_t>& chunk,
                    Compression compression);

template <class T>
Dataset Group::compressed(const std::string& name, const std::vector<T>& data,
                          Compression compression) const {
    const hsize_t n = data.size();
    if (n == 0)
        return vector(name, data);
    PlistHandle create = chunked(file(), {n}, compression);
    return write(name, Type<T>::file(), Type<T>::memory(), data.data(), {n}, create.get());
}

// A dataset that grows along its first dimension: 1-D (cols 0) or 2-D.
class Appendable {
  public:
    Appendable() = default;
    // Creates it empty, in chunks of `chunk_rows` rows.
    template <class T>
    static Appendable create(const Group& group, const std::string& name, hsize_t cols,
                             hsize_t chunk_rows, Compression compression) {
        return create(group, name, Type<T>::file(), Type<T>::memory(), cols, chunk_rows,
                      compression);
    }
    // Opens an existing one (after the file was opened again).
    static Appendable open(const Group& group, const std::string& name, hid_t memory_type);

    // Adds `rows` rows (each of cols() values for a 2-D one).
    void append(const void* data, hsize_t rows);
    hsize_t rows() const { return rows_; }
    hsize_t cols() const { return cols_; }
    bool is_open() const { return static_cast<bool>(handle_); }
    hid_t id() const { return handle_.get(); }
    void close() { handle_.reset(); }

  private:
    static Appendable create(const Group& group, const std::string& name, hid_t file_type,
                             hid_t memory_type, hsize_t cols, hsize_t chunk_rows,
                             Compression compression);
    DatasetHandle handle_;
    std::string file_, name_;
    hid_t memory_type_ = -1;
    bool two_d_ = false;
    hsize_t rows_ = 0, cols_ = 0;
};

}  // namespace h5
}  // namespace vxnnexus
