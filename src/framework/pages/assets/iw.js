/*
 * Client-side helper of the page framework.
 *
 * Pages load it from /$/iw.js and call IW.start(options) once the window
 * has loaded, from a load listener in their own script (never an onload
 * attribute, which the pages' Content-Security-Policy would refuse), e.g.
 *
 *   window.addEventListener("load", function () {
 *     IW.start({lockOnSubmit: true, align: [["MENUBAR", "alTop"]]});
 *   });
 *
 * options.lockOnSubmit  show the #IW_LOCK overlay while a form is submitted
 * options.align         list of [elementId, alignment] pairs; "alTop" and
 *                       "alBottom" stretch the element to the window width
 *
 * Plain ES5, no dependencies. Missing elements are silently ignored.
 */
var IW = (function (window, document) {
  "use strict";

  var IW = {
    lockOnSubmit: false
  };

  var aligned = [];          // [{id: ..., align: ...}]
  var resizeTimer = null;
  var resizeHooked = false;
  var lockHooked = false;

  /* ---- small helpers ------------------------------------------------ */

  function byId(id) {
    return (id && document.getElementById) ? document.getElementById(id) : null;
  }

  function listen(target, type, handler) {
    if (!target) {
      return;
    }
    if (target.addEventListener) {
      target.addEventListener(type, handler, false);
    } else if (target.attachEvent) {
      target.attachEvent("on" + type, handler);
    }
  }

  function hasClass(el, name) {
    return (" " + (el.className || "") + " ").indexOf(" " + name + " ") >= 0;
  }

  function addClass(el, name) {
    if (el && !hasClass(el, name)) {
      el.className = el.className ? el.className + " " + name : name;
    }
  }

  function removeClass(el, name) {
    if (el && hasClass(el, name)) {
      el.className = (" " + el.className + " ")
        .replace(new RegExp(" " + name + " ", "g"), " ")
        .replace(/^\s+|\s+$/g, "")
        .replace(/\s+/g, " ");
    }
  }

  function clientWidth() {
    var de = document.documentElement;
    if (de && de.clientWidth) {
      return de.clientWidth;
    }
    if (document.body && document.body.clientWidth) {
      return document.body.clientWidth;
    }
    return window.innerWidth || 0;
  }

  function resizeDelay() {
    var t = window.GOnResizetimeout;
    t = (typeof t === "number") ? t : parseInt(t, 10);
    return (isFinite(t) && t >= 0) ? t : 0;
  }

  /* ---- overlay ------------------------------------------------------ */

  IW.lock = function () {
    removeClass(byId("IW_LOCK"), "iwHidden");
  };

  IW.unlock = function () {
    addClass(byId("IW_LOCK"), "iwHidden");
  };

  /* ---- messages ----------------------------------------------------- */

  IW.alert = function (message) {
    if (window.alert) {
      window.alert(message === undefined || message === null ? "" : String(message));
    }
  };

  /* ---- alignment ---------------------------------------------------- */

  function applyAlign() {
    var width = clientWidth();
    var i, el;
    if (!width) {
      return;
    }
    for (i = 0; i < aligned.length; i++) {
      el = byId(aligned[i].id);
      if (!el || !el.style) {
        continue;
      }
      switch (aligned[i].align) {
        case "alTop":
        case "alBottom":
          el.style.width = width + "px";
          break;
        default:
          break;
      }
    }
  }

  function onResize() {
    if (resizeTimer !== null) {
      window.clearTimeout(resizeTimer);
    }
    resizeTimer = window.setTimeout(function () {
      resizeTimer = null;
      applyAlign();
    }, resizeDelay());
  }

  function setAlign(list) {
    var i, item;
    aligned = [];
    if (!list || typeof list.length !== "number") {
      return;
    }
    for (i = 0; i < list.length; i++) {
      item = list[i];
      if (item && item.length >= 2 && item[0]) {
        aligned.push({ id: String(item[0]), align: String(item[1]) });
      }
    }
  }

  /* ---- forms -------------------------------------------------------- */

  function onSubmit(e) {
    if (!IW.lockOnSubmit) {
      return;
    }
    IW.lock();
    // Another handler may still cancel this submission; do not leave the
    // page locked in that case.
    window.setTimeout(function () {
      if (e && (e.defaultPrevented || e.returnValue === false)) {
        IW.unlock();
      }
    }, 0);
  }

  function hookForms() {
    var forms = document.forms || [];
    var i, f;
    for (i = 0; i < forms.length; i++) {
      f = forms[i];
      if (f && !f.__iwHooked) {
        f.__iwHooked = true;
        listen(f, "submit", onSubmit);
      }
    }
  }

  /* ---- start -------------------------------------------------------- */

  IW.start = function (options) {
    options = options || {};

    IW.lockOnSubmit = !!options.lockOnSubmit;

    setAlign(options.align);
    applyAlign();
    if (!resizeHooked) {
      resizeHooked = true;
      listen(window, "resize", onResize);
    }

    hookForms();

    // Coming back through the history cache restores the page as it was
    // left, i.e. locked by the submit: release it again.
    if (!lockHooked) {
      lockHooked = true;
      listen(window, "pageshow", function (e) {
        if (e && e.persisted) {
          IW.unlock();
        }
      });
    }

    IW.unlock();
  };

  return IW;
}(window, document));
