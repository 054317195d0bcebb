// The response viewer's XPath filter: every node the expression selects, one per line (elements
// as markup, attributes and text as their values), or the value of an expression that gives a
// number, text or truth value. A body that is not well-formed XML is read as HTML.
'use strict';

const { DOMParser, XMLSerializer } = require('@xmldom/xmldom');
const xpath = require('xpath');

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The document, and whether it was read as HTML (whose element names the expression matches
// without the XHTML namespace and in any case).
function parse(content) {
  const strict = new DOMParser({ onError: (level, message) => { if (level !== 'warning') throw new Error(message); } });
  try {
    return { document: strict.parseFromString(content, 'text/xml'), isHtml: false };
  } catch (_notXml) {
    return { document: new DOMParser({ onError: () => {} }).parseFromString(content, 'text/html'), isHtml: true };
  }
}

function nodeText(node, serializer) {
  switch (node.nodeType) {
    case 2: // attribute
      return node.value;
    case 3: // text
    case 4: // CDATA
      return node.data;
    default:
      return serializer.serializeToString(node);
  }
}

module.exports.plugin = {
  filter: {
    name: 'XPath',
    onFilter(_ctx, { filter, content }) {
      let parsed;
      try {
        parsed = parse(content);
      } catch (error) {
        return { content: '', error: `The body is not XML or HTML: ${errorText(error)}` };
      }
      let value;
      try {
        value = xpath.parse(filter).evaluate({ node: parsed.document, isHtml: parsed.isHtml });
      } catch (error) {
        return { content: '', error: `Invalid XPath expression: ${errorText(error)}` };
      }
      // A number, text or truth value is not a node set: select() would refuse it.
      if (!(value instanceof xpath.XNodeSet)) return { content: value.toString() };
      const serializer = new XMLSerializer();
      return { content: value.toArray().map((node) => nodeText(node, serializer)).join('\n') };
    },
  },
};
