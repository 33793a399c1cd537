/*
 * Implements the exception types out of line. Each what() returns text already held by the object
 * or a literal, so nothing is allocated while an error is being handled.
 */
#include "Exception.h"

namespace Veltora {

Exception::Exception(const std::string& message) : m_message(message) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return m_message.c_str();
}

ExceptionTracer::~ExceptionTracer() = default;

SegmentationFault::SegmentationFault() = default;

SegmentationFault::~SegmentationFault() = default;

const char* SegmentationFault::what() const noexcept
{
    return "Segmentation fault";
}

} // namespace Veltora
