#pragma once
// The library's exception: a standard exception that carries its message.

#include <exception>
#include <string>

namespace Veltora {

class Exception : public std::exception {
public:
    explicit Exception(const std::string& message);
    ~Exception() override;

    // The message; valid as long as the exception object lives.
    const char* what() const noexcept override;

protected:
    std::string m_message;
};

} // namespace Veltora
