'use strict';
// One-shot digests of strings and bytes, in every output form.
const { xxh128 } = require('velmor');

const digest = xxh128('hello world'); // a 16-byte Buffer, as xxhsum -H2 prints it
console.log('buffer   ', digest);
console.log('hex      ', xxh128('hello world', 'hex'));
console.log('base64url', xxh128('hello world', 'base64url'));
console.log('bigint   ', xxh128('hello world', 'bigint'));

// Any TypedArray, DataView or ArrayBuffer is hashed over its bytes.
const words = new Uint32Array([1, 2, 3]);
console.log('12 bytes ', xxh128(words, 'hex') === xxh128(Buffer.from(words.buffer), 'hex'));
