/* The "On this page" list of the sidebar: pkgdown.js calls
 * Toc.init({$nav, $scope}), which fills $nav with a list of links to the
 * headings in $scope, in the markup that pkgdown's style sheet and
 * Bootstrap's scrollspy expect (ul.nav > li > a.nav-link, the next level
 * nested under its heading's item).  Headings marked data-toc-skip are left
 * out; a heading without an id gets one made from its text. */
(function() {
  'use strict';

  function anchor(el) {
    if (!el.id) {
      var base = el.textContent.trim().toLowerCase().replace(/[^a-z0-9]+/g, '-') ||
        el.tagName.toLowerCase();
      var id = base;
      for (var i = 1; document.getElementById(id); i++) id = base + '-' + i;
      el.id = id;
    }
    return el.id;
  }

  function item(el) {
    var a = document.createElement('a');
    a.className = 'nav-link';
    a.href = '#' + anchor(el);
    a.textContent = el.getAttribute('data-toc-text') || el.textContent.trim();
    var li = document.createElement('li');
    li.appendChild(a);
    return li;
  }

  function list() {
    var ul = document.createElement('ul');
    ul.className = 'nav navbar-nav';
    return ul;
  }

  window.Toc = {
    init: function(opts) {
      var nav = opts.$nav && opts.$nav[0];
      if (!nav) return;
      var headings = opts.$scope.filter(':not([data-toc-skip])').toArray();
      // The top level is the first heading level that occurs more than once.
      var top = 1;
      for (; top < 6; top++) {
        var n = headings.filter(function(h) { return h.tagName === 'H' + top; }).length;
        if (n > 1) break;
      }
      var root = list(), sub = null, last = null;
      headings.forEach(function(h) {
        var level = +h.tagName.slice(1);
        if (level === top) {
          last = item(h);
          root.appendChild(last);
          sub = null;
        } else if (level === top + 1 && last) {
          if (!sub) { sub = list(); last.appendChild(sub); }
          sub.appendChild(item(h));
        }
      });
      nav.appendChild(root);
    }
  };
})();
