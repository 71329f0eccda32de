// What the commands do with files besides converting them: private
// temporary directories, standard input and output as files, the format of
// a byte stream, and the paths the CLI refuses to create.
#pragma once

#include <cstddef>
#include <string>

// A directory only this process uses (mode 0700), removed with the entries
// it holds (files and symbolic links; it is never given subdirectories)
// when the holder goes.
struct private_dir {
    std::string path;
    private_dir() = default;
    ~private_dir();
    private_dir(const private_dir&) = delete;
    private_dir& operator=(const private_dir&) = delete;
};
[[nodiscard]] bool private_dir_make(private_dir* dir, std::string* error);

// The extension of the format the leading bytes show, "" when unknown.
std::string format_sniff(const unsigned char* data, size_t size);

// Copies standard input whole into dir/stdin.<ext>, where ext is `ext` when
// not empty, else what the first bytes show. False with a message when
// nothing tells the format or a read or write fails.
[[nodiscard]] bool stdin_to_file(const private_dir& dir, const std::string& ext, std::string* path,
                                 std::string* error);
// Writes the file's bytes to standard output.
[[nodiscard]] bool file_to_stdout(const std::string& path, std::string* error);

// True for a path that lies in /dev, literally or once its directory is
// resolved: device nodes are not files the CLI creates.
bool path_in_dev(const std::string& path);

// The file name's last component without its extension, and its extension.
std::string path_stem(const std::string& path);
std::string path_extension(const std::string& path);
std::string lower_case(std::string s);
