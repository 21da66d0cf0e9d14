#pragma once
// Counts close() calls on a descriptor that was not open, anywhere in the process (libraries
// included): each is a descriptor closed twice, which may have been another thread's by then.
namespace testsupport {

int badCloses();

}  // namespace testsupport
