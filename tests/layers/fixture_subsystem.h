#pragma once
// A subsystem's template, for the module check's fixtures: its member is
// defined only where the subsystem instantiates it.
namespace wendle::layers_fixture {

template <class T>
struct Counter {
  T next();
  T value{};
};

}  // namespace wendle::layers_fixture
