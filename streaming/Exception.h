#pragma once
// The library's exceptions that are not about waiting: Exception, which
// carries a message, and SegmentationFault, which the TS streaming thread
// catches for a host that turns a fault signal into a C++ exception.
//
// Both are thrown and caught across the library's boundary (the host
// program's signal translator throws SegmentationFault, the library catches
// it), so their type information has default visibility: one type, whichever
// side of the boundary names it.

#include <exception>
#include <string>

namespace Veltora {

class __attribute__((visibility("default"))) Exception : public std::exception {
public:
    explicit Exception(const std::string& message);
    ~Exception() override;

    // The message; valid as long as the exception object lives.
    const char* what() const noexcept override;

protected:
    std::string m_message;
};

// Marks an exception as made by a fault handler rather than by a failure the
// code detected. Empty and polymorphic, so that a catch can name it.
class __attribute__((visibility("default"))) ExceptionTracer {
public:
    virtual ~ExceptionTracer();
};

// Nothing in the library throws it. A host that translates SIGSEGV into an
// exception (a signal handler throwing through -fnon-call-exceptions code)
// may, and the TS streaming thread catches it by this type.
class __attribute__((visibility("default"))) SegmentationFault : public ExceptionTracer, public std::exception {
public:
    SegmentationFault();
    ~SegmentationFault() override;

    // "Segmentation fault".
    const char* what() const noexcept override;
};

} // namespace Veltora
