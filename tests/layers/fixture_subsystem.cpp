// The subsystem's side: the template's instance is a weak definition here.
#include "fixture_subsystem.h"

namespace wendle::layers_fixture {

template <class T>
T Counter<T>::next() {
  return ++value;
}

template struct Counter<int>;

}  // namespace wendle::layers_fixture
