// Marks a declaration as part of libkiv.so's interface. The libraries are compiled with hidden
// visibility, so the shared library exports exactly what carries this mark.
#pragma once

#define KIV_EXPORT [[gnu::visibility("default")]]
