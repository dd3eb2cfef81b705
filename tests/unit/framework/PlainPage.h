#pragma once

#include "core/ClassInfo.h"
#include "pages/AppForm.h"

// A page without a design: the main page of sessions that tests make
// without an application.
class TPlainPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TPlainPage>(i, "TPlainPage", &TIWAppForm::StaticClassInfo()).Creatable();
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};
