/// @file
/// @brief What libvarnel.so exports. It is built with hidden visibility: what is marked
/// VARNEL_API is its whole interface.
#pragma once

#ifndef VARNEL_API
/// @brief Marks a class or function of the library's interface.
#define VARNEL_API __attribute__((visibility("default")))
#endif
