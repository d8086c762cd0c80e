import { describe, expect, it } from 'vitest';
import { canonicalJson } from './values';

describe('canonicalJson', () => {
  const holes: unknown[] = [];
  holes[1] = 1;
  it.each([
    { name: 'keys already sorted at every level', value: { a: [{ b: 1, c: 'x' }], d: { e: null, f: true } }, text: '{"a":[{"b":1,"c":"x"}],"d":{"e":null,"f":true}}' },
    { name: 'a deep object out of order', value: { a: [{ b: 1 }, { d: 2, c: 3 }] }, text: '{"a":[{"b":1},{"c":3,"d":2}]}' },
    {
      name: 'members in order beside members out of order, at several depths',
      value: { z: { b: [{ y: 1, x: { q: [2, { s: 1, r: 0 }], p: 1 } }], a: { c: 1, d: { e: [1, { f: 'g' }] } } }, m: [{ k: 1, l: 2 }, { o: 1, n: 2 }] },
      text: '{"m":[{"k":1,"l":2},{"n":2,"o":1}],"z":{"a":{"c":1,"d":{"e":[1,{"f":"g"}]}},"b":[{"x":{"p":1,"q":[2,{"r":0,"s":1}]},"y":1}]}}',
    },
    { name: 'a member in order that holds a date', value: { b: 1, a: { at: new Date(0), n: 1 } }, text: '{"a":{"at":{},"n":1},"b":1}' },
    { name: 'integer-like keys, which objects list first', value: { '9': 1, '10': 2 }, text: '{"10":2,"9":1}' },
    { name: 'absent members and list entries', value: { a: undefined, b: [undefined, 1] }, text: '{"b":[null,1]}' },
    { name: 'numbers without a JSON form', value: { a: Number.NaN, b: -0 }, text: '{"a":null,"b":0}' },
    { name: 'a list with a hole', value: holes, text: '[,1]' },
    { name: 'a date, an object without own keys', value: { at: new Date(0) }, text: '{"at":{}}' },
    { name: 'a function member', value: { a: 1, f: () => 1 }, text: '{"a":1,"f":null}' },
    { name: 'a value without members', value: undefined, text: 'null' },
  ])('$name', ({ value, text }) => {
    expect(canonicalJson(value)).toBe(text);
  });
});
