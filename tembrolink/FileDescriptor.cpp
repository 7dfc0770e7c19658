/*
 * Closes the held descriptor on destruction or before taking another.
 */
#include "tembrolink/FileDescriptor.h"

#include <unistd.h>

FileDescriptor::~FileDescriptor() {
    reset();
}

void FileDescriptor::reset(int other) {
    if (fd >= 0) {
        close(fd);
    }
    fd = other;
}
