// Marks a declaration as part of libkiv.so's interface. The libraries are compiled with hidden
// visibility, so the shared library exports exactly what carries this mark.
#pragma once

#define KIV_EXPORT [[gnu::visibility("default")]]
// Keeps a member class of an exported class (its private implementation) out of the interface,
// which it would otherwise join with the class that declares it.
#define KIV_HIDDEN [[gnu::visibility("hidden")]]
