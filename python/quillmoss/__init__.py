"""quillmoss"""
