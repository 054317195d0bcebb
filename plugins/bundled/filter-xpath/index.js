// The response viewer's XPath filter: every node the expression selects, one per line (elements
// as markup, attributes and text as their values), or the value of an expression that gives a
// number, text or truth value, written as xmllint --xpath writes it. A body that is not
// well-formed XML is read as HTML.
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

// The significant digits of |x| to `count` places, rounded half to even on the exact binary
// value as C's printf does, with the decimal exponent of the first digit.
function roundedDigits(x, count) {
  const [mantissa, exponent] = Math.abs(x).toExponential(99).split('e');
  const exact = mantissa.replace('.', '');
  let digits = exact.slice(0, count);
  const rest = exact.slice(count);
  const last = Number(digits[count - 1]);
  const up = rest[0] > '5' || (rest[0] === '5' && (/[1-9]/.test(rest.slice(1)) || last % 2 === 1));
  let power = Number(exponent);
  if (up) {
    const raised = (BigInt(digits) + 1n).toString();
    if (raised.length > count) power += 1;
    digits = raised.slice(0, count);
  }
  return { digits, power };
}

// A number as printf's "%g" writes it (six significant digits, trailing zeros dropped, an
// exponent below 1e-4 and from 1e6 up), with xmllint's Infinity and NaN.
function formatNumber(x) {
  if (Number.isNaN(x)) return 'NaN';
  if (x === Infinity) return 'Infinity';
  if (x === -Infinity) return '-Infinity';
  const sign = x < 0 || Object.is(x, -0) ? '-' : '';
  if (x === 0) return `${sign}0`;
  const { digits, power } = roundedDigits(x, 6);
  const trim = (text) => (text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text);
  if (power < -4 || power >= 6) {
    const mantissa = trim(`${digits[0]}.${digits.slice(1)}`);
    return `${sign}${mantissa}e${power < 0 ? '-' : '+'}${String(Math.abs(power)).padStart(2, '0')}`;
  }
  const fixed = power < 0 ? `0.${'0'.repeat(-power - 1)}${digits}` : `${digits.slice(0, power + 1)}.${digits.slice(power + 1)}`;
  return `${sign}${trim(fixed)}`;
}

// The expression's result as text: nodes one per line, scalars as xmllint writes them.
function resultText(result) {
  if (result instanceof xpath.XNumber) return formatNumber(result.numberValue());
  if (result instanceof xpath.XBoolean) return result.booleanValue() ? 'true' : 'false';
  if (result instanceof xpath.XString) return result.stringValue();
  const serializer = new XMLSerializer();
  return result.nodeset().toArray().map((node) => nodeText(node, serializer)).join('\n');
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
      let result;
      try {
        result = xpath.parse(filter).evaluate({ node: parsed.document, isHtml: parsed.isHtml });
      } catch (error) {
        return { content: '', error: `Invalid XPath expression: ${errorText(error)}` };
      }
      return { content: resultText(result) };
    },
  },
};
