// Command samplegen writes the sample-stream fixtures under tests/data/samplestream
// with the standard library's encoder, so that the decoder is tested against
// what the capture agent really sends. The fixtures are committed; run this
// only to regenerate them:
//
//	go run tools/samplegen/main.go tests/data/samplestream
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"os"
	"path/filepath"
	"strings"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

// QuerySample is the record as the capture agent sends it.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

// A sender with another version of the record: fields in another order,
// narrower integers, and fields the reader does not know.
type RuleResultV2 struct {
	Message  string
	Severity int8
	Id       string
}

type ExplainErrorV2 struct {
	Message string
	Code    int16
	CodeStr string
}

type Node struct {
	Value int
	Next  *Node
}

type Extra struct {
	Tags    map[string]int
	Weights []float64
	Pair    [2]uint16
	Z       complex128
	Chain   *Node
	Any     interface{}
	Names   []string
	Nested  map[int][]RuleResultV2
}

type QuerySampleV2 struct {
	Text            []byte
	Extra           Extra
	TextEmptyReason string
	Ts              uint64
	Query           uint64
	Shard           int32
	ExplainError    *ExplainErrorV2
	Host            uint32
	FailedRules     []RuleResultV2
	Plan            interface{}
	Origin          string
	Truncated       bool
	Latency         float64
	SampleWarnings  uint8
	Internal        map[string][]byte
	User            string
	Comment         string
}

// A plan the reader cannot use (not text): skipped.
type StructuredPlan struct {
	Steps []string
	Cost  float64
}

func write(dir, name string, values ...interface{}) {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	for _, v := range values {
		if err := enc.Encode(v); err != nil {
			fmt.Fprintln(os.Stderr, name, err)
			os.Exit(1)
		}
	}
	if err := os.WriteFile(filepath.Join(dir, name), buf.Bytes(), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func allBytes() []byte {
	b := make([]byte, 256)
	for i := range b {
		b[i] = byte(i)
	}
	return b
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: samplegen <output dir>")
		os.Exit(2)
	}
	dir := os.Args[1]
	gob.Register(StructuredPlan{})

	full := QuerySample{
		Query:           0x1234567890abcdef,
		Database:        "0",
		User:            "alice",
		Origin:          "10.0.0.7:51234",
		ApplicationName: "web",
		Host:            42,
		Ts:              1700000000,
		Latency:         0.0125,
		Text:            []byte("SELECT * FROM t WHERE id = 1 /* app=web */"),
		Truncated:       true,
		SampleError:     "ERR wrong number of arguments",
		SampleWarnings:  3,
		Plan:            `{"op":"scan"}`,
		FailedRules:     []RuleResult{{Id: "r1", Message: "full scan"}, {Id: "r2"}},
		ExplainError:    &ExplainError{Code: -5, CodeStr: "E5", Message: "no plan"},
		ConnectionId:    "c-17",
		Internal:        map[string][]byte{"k": {0x00, 0xff}, "z": {}},
	}
	minimal := QuerySample{Query: 1, Text: []byte("GET k")}
	extremes := QuerySample{
		Query:           ^uint64(0),
		Host:            ^uint64(0),
		Ts:              ^uint32(0),
		Latency:         -1e300,
		Text:            allBytes(),
		SampleWarnings:  ^uint32(0),
		ExplainError:    &ExplainError{Code: -1 << 63},
		TextEmptyReason: "text-empty",
	}
	write(dir, "samples.gob", full, minimal, QuerySample{}, &extremes)

	v2 := QuerySampleV2{
		Text: []byte("SET k v"),
		Extra: Extra{
			Tags:    map[string]int{"a": 1, "b": -2},
			Weights: []float64{0.5, 2},
			Pair:    [2]uint16{7, 65535},
			Z:       complex(1.5, -2),
			Chain:   &Node{Value: 1, Next: &Node{Value: 2, Next: &Node{Value: 3}}},
			Any:     StructuredPlan{Steps: []string{"x"}, Cost: 3},
			Names:   []string{"n1", "", "n3"},
			Nested:  map[int][]RuleResultV2{5: {{Id: "deep", Severity: -1}}},
		},
		TextEmptyReason: "",
		Ts:              1700000001,
		Query:           99,
		Shard:           -7,
		ExplainError:    &ExplainErrorV2{Message: "m", Code: -300, CodeStr: "X"},
		Host:            7,
		FailedRules:     []RuleResultV2{{Message: "first", Severity: 2, Id: "a"}, {Id: "b"}},
		Plan:            StructuredPlan{Steps: []string{"scan", "sort"}, Cost: 12.5},
		Origin:          "[::1]:6000",
		Truncated:       true,
		Latency:         1.25,
		SampleWarnings:  200,
		Internal:        map[string][]byte{"trace": []byte("t-1")},
		User:            "bob",
		Comment:         "unknown to the reader",
	}
	v2b := QuerySampleV2{Query: 100, Plan: "text plan", Comment: "second"}
	write(dir, "reordered.gob", v2, v2b)

	typical := QuerySample{
		Query:           0x0fedcba987654321,
		Database:        "0",
		User:            "default",
		Origin:          "10.1.2.3:40000",
		ApplicationName: "checkout",
		Host:            123456,
		Ts:              1700000000,
		Latency:         0.000231,
		Text:            []byte(strings.Repeat("HSET session:4711 field value ", 10)),
		ConnectionId:    "id=4711",
	}
	write(dir, "typical.gob", typical)
}
