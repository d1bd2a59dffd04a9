// The object that carries the test programs' shared precompiled header
// (qorv_test_pch in cmake/Qorv.cmake); it holds no code of its own.
