#pragma once
// Gives the heap's free pages back to the system. A round reads thousands of meters and frees
// what it built once it ends; without this the allocator keeps the pages of the round's peak
// for good, and a service that runs for years shows the largest round it ever had as its size.
// A no-op where the C library has no such call.
void release_free_heap();
