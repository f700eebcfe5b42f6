// Marionette cannot navigate to moz-extension: pages, so the add-on opens its own page;
// the test finds that window and drives the harness in page.js.
browser.tabs.create({ url: browser.runtime.getURL("page.html") });
